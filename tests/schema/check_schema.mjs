// The line schema seen by tools a host would use: ajv in strict mode with its discriminator,
// and TypeScript types generated from it, checked with `tsc --strict` against a consumer.
//
//   node check_schema.mjs validate   one JSON line in, one answer out: {"errors":[...]}
//   node check_schema.mjs types      generate the types, type-check consumer.ts against them
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import {spawnSync} from "node:child_process";
import {fileURLToPath} from "node:url";
import Ajv2020 from "ajv/dist/2020.js";
import {compile} from "json-schema-to-typescript";

const here = path.dirname(fileURLToPath(import.meta.url));
const schemaPath = path.join(here, "..", "..", "schema", "strimlet-line.schema.json");
const schema = JSON.parse(fs.readFileSync(schemaPath, "utf8"));

function validateLines() {
    // Strict mode refuses a keyword without its type, `required` naming a member the branch
    // does not define, union types, unknown keywords: compiling is itself the first check.
    const ajv = new Ajv2020({strict: true, discriminator: true, allErrors: true});
    const validate = ajv.compile(schema);
    const input = readline.createInterface({input: process.stdin, terminal: false});
    input.on("line", (line) => {
        let errors;
        try {
            errors = validate(JSON.parse(line)) ? [] : validate.errors.map(
                (e) => `${e.instancePath || "/"} ${e.message}`);
        } catch (e) {
            errors = [`not JSON: ${e.message}`];
        }
        process.stdout.write(JSON.stringify({errors}) + "\n");
    });
}

async function checkTypes() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "strimlet-types-"));
    try {
        const types = await compile(schema, "StrimletLine", {bannerComment: "", additionalProperties: false});
        fs.writeFileSync(path.join(dir, "strimlet-line.ts"), types);
        fs.copyFileSync(path.join(here, "consumer.ts"), path.join(dir, "consumer.ts"));
        const tsc = path.join(here, "node_modules", "typescript", "bin", "tsc");
        const run = spawnSync(process.execPath, [tsc, "--strict", "--noEmit", "--target", "es2020",
            "--module", "es2020", "--moduleResolution", "node", "--noUnusedLocals",
            path.join(dir, "consumer.ts")], {encoding: "utf8"});
        process.stdout.write(run.stdout);
        process.stderr.write(run.stderr);
        process.exitCode = run.status === 0 ? 0 : 1;
    } finally {
        fs.rmSync(dir, {recursive: true, force: true});
    }
}

const mode = process.argv[2];
if (mode === "validate") {
    validateLines();
} else if (mode === "types") {
    await checkTypes();
} else {
    process.stderr.write("usage: node check_schema.mjs validate|types\n");
    process.exitCode = 2;
}
