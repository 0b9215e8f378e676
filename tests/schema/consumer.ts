// What a host written in TypeScript does with a line: switch on payload.kind and use each
// kind's own members, which only compiles when the generated types are a tagged union.
import type {StrimletLine} from "./strimlet-line";

export function describe(text: string): string {
    const line = JSON.parse(text) as StrimletLine;
    const payload = line.payload;
    switch (payload.kind) {
        case "window.focus": {
            const data = payload.data;
            // @ts-expect-error a focus line has no path: the kind narrowed the payload
            void data.path;
            // An open line and a close line are told apart by focus_ended_at.
            if ("focus_ended_at" in data) {
                return `closed after ${data.duration_ms} ms at ${data.focus_ended_at}`;
            }
            return `opened at ${data.focus_started_at}`;
        }
        case "file.access":
            return `${payload.data.event_type} ${payload.data.path} (${payload.data.in_project ? payload.data.repo_id : "no tree"})`;
        case "input.cadence":
            return `${payload.data.keystrokes_per_window} keys, idle ${payload.data.idle_seconds ?? "?"} s, every ${payload.sampling.interval_ms} ms`;
        case "meeting.presence":
            return `${payload.data.app_name} for ${payload.data.duration_seconds ?? "?"} s${payload.data.is_heartbeat ? " (still on)" : ""}`;
        default: {
            // Every kind is handled: a new one in the schema fails here.
            const unhandled: never = payload;
            return unhandled;
        }
    }
}
