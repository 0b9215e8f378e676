#!/usr/bin/python3
"""Turns a capture of strimlet's standard output into one self-contained HTML page.

    scripts/report.py CAPTURE.jsonl [-o PAGE.html] [--title TEXT]

CAPTURE is what a host read from the observer, one JSON envelope per line ("-" reads standard
input). The page holds a timeline of focus sessions (one lane per application, coloured by the
kind of workspace) with the meeting sessions as bands showing the microphone state, the input
cadence windows as bars (keystrokes, clicks, idle seconds), the file changes per repository
over time and a summary table. The figures are inline SVG drawn by matplotlib, so the page
needs nothing beside itself. It prints the page's path on standard output.

A line that is not a well-formed observation is skipped and counted: the first few are named
on standard error, and the page says how many there were. "pong" replies and blank lines are
not observations and are passed over; lines of a kind this version does not know are counted
apart.
"""
import argparse
import html
import io
import json
import os
import sys
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from datetime import datetime, timedelta

KINDS = ("window.focus", "file.access", "input.cadence", "meeting.presence")
WORKSPACE_KINDS = ("editor", "terminal", "browser", "studio", "other")
FILE_EVENTS = ("open", "modify", "rename", "delete")
# Colours a reader tells apart, also with the common colour-vision deficiencies (Okabe-Ito).
WORKSPACE_COLOURS = {"editor": "#0072B2", "terminal": "#009E73", "browser": "#E69F00",
                     "studio": "#CC79A7", "other": "#999999"}
MIC_COLOURS = {True: "#D55E00", False: "#56B4E9"}
REPO_COLOURS = ["#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442",
                "#000000"]
MAX_LANES = 15          # applications with a lane of their own; the rest share one
MAX_CADENCE_BARS = 360  # more windows than this are summed into fewer, longer bars
MAX_REPOSITORIES = 7    # repositories with a colour of their own; the rest share one
MAX_NAMED_FAULTS = 10   # malformed lines named on standard error; the rest only counted
OUTSIDE_REPOSITORY = "outside any repository"


class MalformedLine(ValueError):
    """A line that is not an observation this page can show; its text says why."""


# ---- reading a capture -------------------------------------------------------------------

@dataclass
class FocusSession:
    app: str
    workspace: str
    start: datetime
    end: datetime
    ended: bool  # False: still open when the capture stops; drawn up to the capture's end


@dataclass
class MeetingSession:
    app_bundle_id: str
    app_name: str
    start: datetime
    # (span end, microphone in use at that report) for every report, heartbeats included
    reports: list = field(default_factory=list)
    ended: bool = False

    @property
    def end(self):
        return max(end for end, _ in self.reports)


@dataclass
class CadenceWindow:
    start: datetime
    end: datetime
    keystrokes: int
    clicks: int
    idle_seconds: float
    typing_seconds: float


@dataclass
class FileChange:
    time: datetime
    repo: str
    event_type: str
    path: str


@dataclass
class Capture:
    lines: int = 0
    kinds: Counter = field(default_factory=Counter)
    other_kinds: Counter = field(default_factory=Counter)
    malformed: int = 0
    first: datetime = None
    last: datetime = None
    focus: list = field(default_factory=list)
    meetings: list = field(default_factory=list)
    cadence: list = field(default_factory=list)
    files: list = field(default_factory=list)
    devices: set = field(default_factory=set)

    @property
    def observations(self):
        return sum(self.kinds.values())


def parse_time(value, member):
    if not isinstance(value, str):
        raise MalformedLine(f"{member} is not a timestamp text")
    try:
        moment = datetime.fromisoformat(value[:-1] + "+00:00" if value.endswith("Z") else value)
    except ValueError:
        raise MalformedLine(f"{member} is not a timestamp: {value[:40]!r}") from None
    if moment.tzinfo is None:
        raise MalformedLine(f"{member} has no time zone: {value[:40]!r}")
    return moment


def member(data, name, types, optional=False):
    if name not in data:
        if optional:
            return None
        raise MalformedLine(f"data.{name} is missing")
    value = data[name]
    # A non-finite double is written as null; it reads as no value, not as a fault.
    if value is None and float in types:
        return None
    if not isinstance(value, types) or (isinstance(value, bool) and bool not in types):
        raise MalformedLine(f"data.{name} has the wrong type")
    return value


def parse_observation(text):
    """One line as (kind, device_id, envelope time, data); MalformedLine if it is not one."""
    try:
        envelope = json.loads(text)
    except ValueError as error:
        raise MalformedLine(f"not JSON ({error})") from None
    if not isinstance(envelope, dict):
        raise MalformedLine("not a JSON object")
    payload = envelope.get("payload")
    if not isinstance(payload, dict):
        raise MalformedLine("no payload object")
    kind = payload.get("kind")
    if not isinstance(kind, str):
        raise MalformedLine("payload.kind is missing")
    data = payload.get("data")
    if not isinstance(data, dict):
        raise MalformedLine("payload.data is missing")
    when = parse_time(envelope.get("timestamp"), "timestamp")
    device = payload.get("device_id")
    return kind, device if isinstance(device, str) else "", when, data


def application_of(data):
    bundle = member(data, "application_bundle_id", (str,), optional=True)
    if bundle:
        return bundle
    digest = member(data, "process_name_hash", (str,))
    return f"process {digest[:8]}"


def read_capture(lines, warn):
    """Reads a capture; warn(text) is told about each malformed line."""
    capture = Capture()
    closed = []
    opened = []
    meetings = {}
    for number, raw in enumerate(lines, start=1):
        text = raw.strip()
        if not text or text == "pong":
            continue
        capture.lines += 1
        try:
            kind, device, when, data = parse_observation(text)
            if kind == "window.focus":
                app = application_of(data)
                workspace = member(data, "workspace_context", (str,), optional=True) or "other"
                if workspace not in WORKSPACE_KINDS:
                    raise MalformedLine(f"data.workspace_context {workspace[:20]!r} is unknown")
                start = parse_time(data.get("focus_started_at"), "data.focus_started_at")
                if "focus_ended_at" in data:
                    end = parse_time(data["focus_ended_at"], "data.focus_ended_at")
                    closed.append((app, workspace, start, end))
                else:
                    opened.append((app, workspace, start))
            elif kind == "file.access":
                event_type = member(data, "event_type", (str,))
                if event_type not in FILE_EVENTS:
                    raise MalformedLine(f"data.event_type {event_type[:20]!r} is unknown")
                capture.files.append(FileChange(
                    parse_time(data.get("timestamp"), "data.timestamp"),
                    member(data, "repo_id", (str,)) or OUTSIDE_REPOSITORY, event_type,
                    member(data, "path", (str,))))
            elif kind == "input.cadence":
                capture.cadence.append(CadenceWindow(
                    parse_time(data.get("window_start"), "data.window_start"),
                    parse_time(data.get("window_end"), "data.window_end"),
                    member(data, "keystrokes_per_window", (int,)),
                    member(data, "mouse_clicks_per_window", (int,)),
                    member(data, "idle_seconds", (int, float)) or 0.0,
                    member(data, "active_typing_seconds", (int, float)) or 0.0))
            elif kind == "meeting.presence":
                bundle = member(data, "app_bundle_id", (str,))
                start_text = member(data, "session_start", (str,))
                start = parse_time(start_text, "data.session_start")
                end = parse_time(data.get("session_end"), "data.session_end")
                audio = member(data, "audio_active", (bool,))
                heartbeat = member(data, "is_heartbeat", (bool,))
                session = meetings.get((bundle, start_text))
                if session is None:
                    session = meetings[(bundle, start_text)] = MeetingSession(
                        bundle, member(data, "app_name", (str,)), start)
                session.reports.append((end, audio))
                session.ended = session.ended or not heartbeat
            else:
                capture.other_kinds[kind] += 1
                continue
        except MalformedLine as fault:
            capture.malformed += 1
            warn(f"line {number}: {fault}; skipped")
            continue
        capture.kinds[kind] += 1
        capture.devices.add(device)
        capture.first = when if capture.first is None else min(capture.first, when)
        capture.last = when if capture.last is None else max(capture.last, when)
    capture.focus = focus_sessions(closed, opened, capture.last)
    capture.meetings = sorted(meetings.values(), key=lambda m: m.start)
    for session in capture.meetings:
        session.reports.sort(key=lambda report: report[0])
    capture.cadence.sort(key=lambda window: window.start)
    capture.files.sort(key=lambda change: change.time)
    return capture


def focus_sessions(closed, opened, capture_end):
    """Every closed session, and each opened one that no close line ends (the observer was
    stopped without its closing line): that one is drawn up to the capture's last line."""
    sessions = [FocusSession(app, workspace, start, end, True)
                for app, workspace, start, end in closed]
    ends = {(app, start) for app, _, start, _ in closed}
    for app, workspace, start in opened:
        if (app, start) not in ends:
            sessions.append(FocusSession(app, workspace, start, max(start, capture_end), False))
    sessions.sort(key=lambda s: s.start)
    return sessions


# ---- drawing -----------------------------------------------------------------------------

def load_matplotlib():
    try:
        import matplotlib
    except ImportError:
        sys.exit("[strimlet] report: matplotlib is missing; install Debian's python3-matplotlib "
                 "(scripts/install_deps.sh --run) and run this with /usr/bin/python3")
    matplotlib.use("svg")
    matplotlib.rcParams.update({
        "svg.fonttype": "none",  # text stays text: smaller, selectable, found by a search
        "font.family": "sans-serif",
        "font.size": 10,
        "axes.spines.top": False,
        "axes.spines.right": False,
    })
    import matplotlib.dates as mdates
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch
    return matplotlib, mdates, Figure, Patch


def svg_of(figure, matplotlib, salt):
    # Generated ids (clip paths, glyphs) must differ between the figures of one page.
    matplotlib.rcParams["svg.hashsalt"] = salt
    out = io.StringIO()
    figure.savefig(out, format="svg", bbox_inches="tight")
    text = out.getvalue()
    return text[text.index("<svg"):]


def time_axis(ax, mdates, first, last):
    locator = mdates.AutoDateLocator(tz=first.tzinfo, minticks=4, maxticks=10)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=first.tzinfo))
    pad = max((last - first) * 0.01, timedelta(seconds=1))
    ax.set_xlim(mdates.date2num(first - pad), mdates.date2num(last + pad))


def lanes_of(sessions):
    """Applications by time in front, the first MAX_LANES with a lane each; the rest share the
    last lane."""
    time_in_front = Counter()
    for s in sessions:
        time_in_front[s.app] += (s.end - s.start).total_seconds()
    ranked = [app for app, _ in time_in_front.most_common()]
    if len(ranked) <= MAX_LANES:
        return ranked, {app: i for i, app in enumerate(ranked)}
    kept = ranked[:MAX_LANES - 1]
    lane = {app: i for i, app in enumerate(kept)}
    others = len(ranked) - len(kept)
    for app in ranked[len(kept):]:
        lane[app] = len(kept)
    return kept + [f"{others} other applications"], lane


def timeline_figure(capture, libs):
    matplotlib, mdates, Figure, Patch = libs
    names, lane_of = lanes_of(capture.focus)
    meeting_lane = len(names)
    rows = len(names) + (1 if capture.meetings else 0)
    figure = Figure(figsize=(11, 1.2 + 0.38 * max(rows, 2)))
    ax = figure.add_subplot()
    by_lane = defaultdict(list)
    for s in capture.focus:
        by_lane[lane_of[s.app]].append(s)
    for lane, sessions in sorted(by_lane.items()):
        spans = [(mdates.date2num(s.start), max((s.end - s.start).total_seconds(), 0) / 86400)
                 for s in sessions]
        bars = ax.broken_barh(spans, (lane - 0.38, 0.76),
                              facecolors=[WORKSPACE_COLOURS[s.workspace] for s in sessions],
                              edgecolors="white", linewidth=0.3)
        bars.set_gid(f"focus-lane-{lane}")
    for i, meeting in enumerate(capture.meetings):
        spans, colours, begin = [], [], meeting.start
        for end, audio in meeting.reports:
            spans.append((mdates.date2num(begin), max((end - begin).total_seconds(), 0) / 86400))
            colours.append(MIC_COLOURS[audio])
            begin = end
        band = ax.broken_barh(spans, (meeting_lane - 0.38, 0.76), facecolors=colours,
                              edgecolors="white", linewidth=0.3)
        band.set_gid(f"meeting-band-{i}")
        # The whole meeting shaded behind the lanes shows what was in front meanwhile.
        ax.axvspan(mdates.date2num(meeting.start), mdates.date2num(meeting.end), zorder=0,
                   color=MIC_COLOURS[any(a for _, a in meeting.reports)], alpha=0.10)
        ax.annotate(meeting.app_name, (mdates.date2num(meeting.start), meeting_lane + 0.42),
                    fontsize=8, va="bottom", annotation_clip=False)
    labels = list(names) + (["meetings (mic)"] if capture.meetings else [])
    ax.set_yticks(range(len(labels)), labels)
    ax.set_ylim(len(labels) - 0.5 + (0.5 if capture.meetings else 0), -0.6)
    time_axis(ax, mdates, capture.first, capture.last)
    ax.set_xlabel("time (UTC)")
    ax.grid(axis="x", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    kinds_seen = [k for k in WORKSPACE_KINDS if any(s.workspace == k for s in capture.focus)]
    handles = [Patch(color=WORKSPACE_COLOURS[k], label=k) for k in kinds_seen]
    if capture.meetings:
        handles += [Patch(color=MIC_COLOURS[True], label="meeting, mic in use"),
                    Patch(color=MIC_COLOURS[False], label="meeting, mic not in use")]
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
    return svg_of(figure, matplotlib, "timeline")


def bar_collection(ax, lefts, widths, bottoms, heights, colour):
    """Bars as one collection: one SVG group with a path per bar, drawn much faster than a
    patch per bar."""
    from matplotlib.collections import PolyCollection
    bars = PolyCollection([((x, y), (x + w, y), (x + w, y + h), (x, y + h))
                           for x, w, y, h in zip(lefts, widths, bottoms, heights)],
                          facecolors=colour, edgecolors="none")
    ax.add_collection(bars)
    return bars


def cadence_bins(windows):
    """The windows as (start, end, keystrokes, clicks, idle seconds, windows summed): one
    bar per window, or per run of consecutive windows when there are too many to read."""
    per_bar = max(1, -(-len(windows) // MAX_CADENCE_BARS))
    bins = []
    for i in range(0, len(windows), per_bar):
        group = windows[i:i + per_bar]
        bins.append((group[0].start, group[-1].end, sum(w.keystrokes for w in group),
                     sum(w.clicks for w in group), sum(w.idle_seconds for w in group),
                     len(group)))
    return bins, per_bar


def cadence_figure(capture, libs):
    matplotlib, mdates, Figure, _ = libs
    from matplotlib.ticker import MaxNLocator
    bins, per_bar = cadence_bins(capture.cadence)
    figure = Figure(figsize=(11, 5.2))
    axes = figure.subplots(3, 1, sharex=True)
    starts = [mdates.date2num(b[0]) for b in bins]
    widths = [max((b[1] - b[0]).total_seconds(), 1) / 86400 * 0.9 for b in bins]
    series = [("keys", "keystrokes", 2, "#0072B2"), ("clicks", "mouse clicks", 3, "#E69F00"),
              ("idle", "idle seconds", 4, "#999999")]
    for ax, (short, label, column, colour) in zip(axes, series):
        bars = bar_collection(ax, starts, widths, [0] * len(bins), [b[column] for b in bins],
                              colour)
        bars.set_gid(f"cadence-{short}")
        ax.set_ylim(0, max([b[column] for b in bins] + [1]) * 1.08)
        ax.set_ylabel(label)
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        ax.grid(axis="y", color="#dddddd", linewidth=0.6)
        ax.set_axisbelow(True)
    time_axis(axes[-1], mdates, min(b[0] for b in bins), max(b[1] for b in bins))
    axes[-1].set_xlabel("time (UTC)")
    return svg_of(figure, matplotlib, "cadence"), per_bar


def file_bin_width(first, last):
    span = (last - first).total_seconds()
    for seconds in (10, 30, 60, 300, 900, 1800, 3600, 7200, 21600, 86400):
        if span / seconds <= 96:
            return seconds
    return -(-span // 96)


def files_figure(capture, libs, repositories):
    matplotlib, mdates, Figure, Patch = libs
    from matplotlib.ticker import MaxNLocator
    first, last = capture.files[0].time, capture.files[-1].time
    width = file_bin_width(first, last)
    origin = first.replace(second=0, microsecond=0) if width >= 60 else \
        first.replace(microsecond=0)
    counts = defaultdict(Counter)  # series -> bin -> changes
    named = set(repositories[:MAX_REPOSITORIES])
    for change in capture.files:
        series = change.repo if change.repo in named else "other repositories"
        counts[series][int((change.time - origin).total_seconds() // width)] += 1
    order = [r for r in repositories[:MAX_REPOSITORIES]] + \
        (["other repositories"] if "other repositories" in counts else [])
    figure = Figure(figsize=(11, 3.4))
    ax = figure.add_subplot()
    base = Counter()
    handles = []
    for i, series in enumerate(order):
        used = sorted(counts[series])
        starts = [mdates.date2num(origin + timedelta(seconds=b * width)) for b in used]
        heights = [counts[series][b] for b in used]
        colour = REPO_COLOURS[i % len(REPO_COLOURS)] if series != OUTSIDE_REPOSITORY else "#bbbbbb"
        bars = bar_collection(ax, starts, [width / 86400 * 0.9] * len(used),
                              [base[b] for b in used], heights, colour)
        bars.set_gid(f"files-{i}")
        for b in used:
            base[b] += counts[series][b]
        handles.append(Patch(color=colour, label=repository_label(series)))
    time_axis(ax, mdates, origin, origin + timedelta(seconds=(max(base) + 1) * width))
    ax.set_ylim(0, max(base.values()) * 1.08)
    ax.yaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("time (UTC)")
    ax.set_ylabel(f"changes per {bin_text(width)}")
    ax.grid(axis="y", color="#dddddd", linewidth=0.6)
    ax.set_axisbelow(True)
    ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
    return svg_of(figure, matplotlib, "files")


# ---- the page ----------------------------------------------------------------------------

def duration_text(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return f"{hours} h {minutes:02d} min"
    if minutes:
        return f"{minutes} min {secs:02d} s"
    return f"{secs} s"


def bin_text(seconds):
    if seconds % 3600 == 0:
        return "hour" if seconds == 3600 else f"{seconds // 3600:.0f} hours"
    if seconds % 60 == 0:
        return "minute" if seconds == 60 else f"{seconds // 60:.0f} minutes"
    return f"{seconds:.0f} seconds"


def repository_label(repo):
    return repo if repo in (OUTSIDE_REPOSITORY, "other repositories") else f"repository {repo}"


def table(headers, rows, table_id):
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(c))}</td>" for c in row) + "</tr>"
                   for row in rows)
    return f'<table id="{table_id}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def time_table(capture):
    per = defaultdict(lambda: [0, 0.0])
    for s in capture.focus:
        entry = per[(s.app, s.workspace)]
        entry[0] += 1
        entry[1] += (s.end - s.start).total_seconds()
    total = sum(seconds for _, seconds in per.values()) or 1
    rows = [(app, workspace, n, duration_text(seconds), f"{100 * seconds / total:.1f} %")
            for (app, workspace), (n, seconds) in
            sorted(per.items(), key=lambda item: -item[1][1])]
    return table(["application", "workspace", "sessions", "time in front", "share"], rows,
                 "time-per-application")


def repository_table(capture, repositories):
    per = defaultdict(Counter)
    paths = defaultdict(set)
    for change in capture.files:
        per[change.repo][change.event_type] += 1
        paths[change.repo].add(change.path)
    rows = [(repository_label(repo), *[per[repo][e] for e in FILE_EVENTS],
             sum(per[repo].values()), len(paths[repo])) for repo in repositories]
    return table(["repository", *FILE_EVENTS, "changes", "files"], rows,
                 "changes-per-repository")


STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 1180px; color: #222;
       padding: 0 1em; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ddd; padding-bottom: 0.2em; }
.facts { color: #555; margin: 0.2em 0; }
.warning { background: #fff3cd; border: 1px solid #e6c96b; padding: 0.5em 0.8em; }
.empty { color: #777; font-style: italic; }
figure { margin: 0.5em 0; }
figure svg { max-width: 100%; height: auto; }
figcaption { color: #555; font-size: 0.9em; }
table { border-collapse: collapse; margin: 0.5em 0 1em; font-size: 0.92em; }
th, td { border-bottom: 1px solid #e4e4e4; padding: 0.25em 0.8em; text-align: left; }
td:nth-child(n+3) { font-variant-numeric: tabular-nums; }
"""


def section(title, section_id, body):
    return f'<section id="{section_id}"><h2>{html.escape(title)}</h2>{body}</section>'


def empty(text):
    return f'<p class="empty">{html.escape(text)}</p>'


def render_page(capture, title, source):
    libs = load_matplotlib() if capture.observations else None
    counts = ", ".join(f"{capture.kinds[k]} {k}" for k in KINDS)
    facts = [f"Source: {source}"]
    if capture.first:
        facts.append(f"From {capture.first:%Y-%m-%d %H:%M:%S} to {capture.last:%Y-%m-%d %H:%M:%S} "
                     f"UTC ({duration_text((capture.last - capture.first).total_seconds())})")
    facts.append(f"{capture.lines} lines: {counts}")
    if len(capture.devices) > 1:
        facts.append(f"{len(capture.devices)} devices")
    notes = []
    if capture.malformed:
        notes.append(f"{capture.malformed} malformed line{'s' if capture.malformed != 1 else ''} "
                     "skipped (named on standard error when the page was made).")
    if capture.other_kinds:
        kinds = ", ".join(f"{n} {k}" for k, n in sorted(capture.other_kinds.items()))
        notes.append(f"Lines of kinds this page does not show, passed over: {kinds}.")
    parts = [f"<h1>{html.escape(title)}</h1>"]
    parts += [f'<p class="facts">{html.escape(f)}</p>' for f in facts]
    parts += [f'<p class="warning" id="skipped">{html.escape(n)}</p>' for n in notes]
    if not capture.observations:
        parts.append(empty("This capture holds no observations: there is nothing to draw. "
                           "Let the observer run longer, or check that the host saved its "
                           "standard output."))

    if capture.focus or capture.meetings:
        caption = ("One lane per application, by time in front, coloured by the kind of "
                   "workspace. ")
        if capture.meetings:
            caption += ("Meeting sessions are bands on the top lane and shaded behind the "
                        "others; each stretch between two reports (a heartbeat every five "
                        "minutes, and the end) takes the microphone state of the report "
                        "that closes it.")
        if any(not s.ended for s in capture.focus):
            caption += " The last session had not ended when the capture ends."
        body = f"<figure>{timeline_figure(capture, libs)}<figcaption>{caption}</figcaption></figure>"
    else:
        body = empty("No window.focus or meeting.presence lines in this capture.")
    parts.append(section("Focus sessions and meetings", "timeline", body))

    if capture.cadence:
        svg, per_bar = cadence_figure(capture, libs)
        caption = ("One bar per cadence window." if per_bar == 1 else
                   f"Each bar sums {per_bar} consecutive cadence windows.")
        body = f"<figure>{svg}<figcaption>{caption}</figcaption></figure>"
    else:
        body = empty("No input.cadence lines in this capture (the observer reports them with "
                     "--enable-input-cadence).")
    parts.append(section("Input cadence", "cadence", body))

    repositories = [repo for repo, _ in Counter(c.repo for c in capture.files).most_common()]
    if capture.files:
        body = (f"<figure>{files_figure(capture, libs, repositories)}<figcaption>Changes "
                "reported per repository (by its 16-digit id) over time, stacked."
                "</figcaption></figure>")
    else:
        body = empty("No file.access lines in this capture (the observer reports them with "
                     "--enable-file-access).")
    parts.append(section("File activity", "files", body))

    summary = ""
    if capture.focus:
        summary += "<h3>Time per application and workspace</h3>" + time_table(capture)
    if capture.files:
        summary += "<h3>Changes per repository</h3>" + repository_table(capture, repositories)
    if capture.meetings:
        rows = [(m.app_name, m.app_bundle_id, f"{m.start:%H:%M:%S}",
                 duration_text((m.end - m.start).total_seconds()),
                 f"{sum(1 for _, a in m.reports if a)} of {len(m.reports)}",
                 "yes" if m.ended else "no (heartbeats only)") for m in capture.meetings]
        summary += "<h3>Meetings</h3>" + table(
            ["application", "identifier", "start (UTC)", "length", "reports with mic in use",
             "ended"], rows, "meetings")
    parts.append(section("Summary", "summary", summary or empty("Nothing to sum up.")))
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)}</title><style>{STYLE}</style></head>"
            f"<body>{''.join(parts)}</body></html>\n")


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Turn a capture of strimlet's output (JSON lines) into one HTML page.")
    parser.add_argument("capture", help="the capture file, or - for standard input")
    parser.add_argument("-o", "--output",
                        help="the page to write (default: the capture's name with .html)")
    parser.add_argument("--title", default="strimlet activity report")
    args = parser.parse_args(argv)
    if args.capture == "-" and not args.output:
        parser.error("reading standard input needs -o PAGE.html")
    output = args.output or os.path.splitext(args.capture)[0] + ".html"

    named = 0

    def warn(text):
        nonlocal named
        named += 1
        if named <= MAX_NAMED_FAULTS:
            print(f"[strimlet] report: {text}", file=sys.stderr)

    try:
        if args.capture == "-":
            capture = read_capture(io.TextIOWrapper(sys.stdin.buffer, errors="replace"), warn)
        else:
            with open(args.capture, encoding="utf-8", errors="replace") as lines:
                capture = read_capture(lines, warn)
    except OSError as error:
        print(f"[strimlet] report: cannot read {args.capture}: {error.strerror}", file=sys.stderr)
        return 1
    if capture.malformed:
        more = capture.malformed - min(named, MAX_NAMED_FAULTS)
        print(f"[strimlet] report: {capture.malformed} malformed line(s) of {capture.lines} "
              f"skipped{f' ({more} not named above)' if more else ''}", file=sys.stderr)
    page = render_page(capture, args.title, "standard input" if args.capture == "-" else
                       os.path.basename(args.capture))
    try:
        with open(output, "w", encoding="utf-8") as out:
            out.write(page)
    except OSError as error:
        print(f"[strimlet] report: cannot write {output}: {error.strerror}", file=sys.stderr)
        return 1
    print(os.path.abspath(output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
