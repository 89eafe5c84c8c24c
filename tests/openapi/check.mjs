// Checks the served API document with an OpenAPI 3.1 validator, then checks every collected real
// answer against its operation's response schema (JSON Schema 2020-12), and the JSON body sent
// with it, where the sample has one, against the operation's request body schema.
//
//   node check.mjs <samples.json>
// The samples file is written by the C++ test OpenApiSamples.* (TOLVANE_OPENAPI_OUT).
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";

const file = process.argv[2];
if (!file) {
  console.error("usage: node check.mjs <samples.json>");
  process.exit(2);
}
const { document, samples } = JSON.parse(readFileSync(file, "utf8"));
let failed = 0;

const validator = new Validator();
const res = await validator.validate(structuredClone(document));
if (!res.valid) {
  failed++;
  console.error("the document is not valid OpenAPI 3.1:", JSON.stringify(res.errors, null, 2));
} else {
  console.log(`document: valid OpenAPI ${validator.version}`);
}

const base = "https://tolvane.invalid/openapi.json";
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
ajv.addSchema({ $id: base, components: document.components }, base);
const absolute = (schema) =>
  JSON.parse(JSON.stringify(schema).replaceAll('"#/components/schemas/', `"${base}#/components/schemas/`));

if (samples.length === 0) {
  failed++;
  console.error("no answers were collected");
}
for (const s of samples) {
  const op = document.paths[s.path]?.[s.method.toLowerCase()];
  const schema = op?.responses?.[s.status]?.content?.["application/json"]?.schema;
  if (!schema) {
    failed++;
    console.error(`${s.method} ${s.path} ${s.status}: no JSON response schema in the document`);
    continue;
  }
  const validate = ajv.compile(absolute(schema));
  if (validate(s.body)) {
    console.log(`ok   ${s.method} ${s.target} ${s.status}`);
  } else {
    failed++;
    console.error(`FAIL ${s.method} ${s.target} ${s.status}:`, JSON.stringify(validate.errors, null, 2));
  }
  // The body that was sent, against the documented request body.
  if (s.request === undefined) continue;
  const bodySchema = op.requestBody?.content?.["application/json"]?.schema;
  if (!bodySchema) {
    failed++;
    console.error(`${s.method} ${s.path}: a JSON body was sent but the document has no JSON request body`);
    continue;
  }
  const validateBody = ajv.compile(absolute(bodySchema));
  if (validateBody(s.request)) {
    console.log(`ok   ${s.method} ${s.target} (request body)`);
  } else {
    failed++;
    console.error(`FAIL ${s.method} ${s.target} (request body):`, JSON.stringify(validateBody.errors, null, 2));
  }
}
process.exit(failed ? 1 : 0);
