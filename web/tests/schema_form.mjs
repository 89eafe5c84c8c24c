// The answer form over the schemas that model libraries write and those a field cannot show: the
// kind of field each property gets (a typed field, or JSON text the server then checks whole),
// whether the schema is asked for as a form of fields or as one JSON text, and how a typed value
// reads back. Prints one JSON line and exits 1 when a case fails.
import { cases, load } from './bundle.mjs';

const form = await load('shared/schema.tsx');
const { same, done } = cases();

// A model's schema: an enum and a nested model in $defs, a literal as const, an optional field
// as anyOf with null.
const model = {
  $defs: {
    Env: { enum: ['dev', 'prod'], type: 'string' },
    Limits: { type: 'object', properties: { cpu: { type: 'integer' } } },
  },
  type: 'object',
  properties: {
    env: { $ref: '#/$defs/Env' },
    limits: { $ref: '#/$defs/Limits' },
    kind: { const: 'deploy' },
    note: { anyOf: [{ type: 'string' }, { type: 'null' }], default: null },
    replicas: { anyOf: [{ type: 'integer' }, { type: 'null' }] },
    missing: { $ref: '#/$defs/Nowhere' },
  },
  required: ['env', 'kind'],
};
const kinds = Object.fromEntries(form.schemaProps(model).props.map(([k, p]) => [k, form.typeOf(p)]));
same(kinds, { env: 'string', limits: 'object', kind: 'string', note: 'string', replicas: 'integer', missing: 'json' },
  'a model schema: the kind of field of each property');
same(form.isObjectSchema(model), true, 'a model schema is a form of fields');
const [, env] = form.schemaProps(model).props.find(([k]) => k === 'env');
same(env.enum, ['dev', 'prod'], 'a $ref to an enum offers its values');
const [, kind] = form.schemaProps(model).props.find(([k]) => k === 'kind');
same(form.initialText(kind), 'deploy', 'a const is chosen already');

// [property schema, the kind of field it gets]
for (const [p, want] of [
  [{ type: ['string', 'integer'] }, 'json'],
  [{ oneOf: [{ type: 'string' }, { type: 'integer' }] }, 'json'],
  [{ allOf: [{ type: 'string' }] }, 'json'],
  [{ not: { type: 'string' } }, 'json'],
  [{ if: { type: 'string' }, then: { minLength: 2 } }, 'json'],
  [{ anyOf: [{ type: 'string' }, { type: 'integer' }] }, 'json'],
  [{ enum: [1, 'a'] }, 'json'],
  [{ type: 'number', minimum: 0 }, 'number'],
  [{ type: 'string', pattern: '^a' }, 'string'],
  [{ type: ['boolean', 'null'] }, 'boolean'],
]) same(form.typeOf(form.fieldSchema({}, p)), want, `the field of ${JSON.stringify(p)}`);

// [top-level schema, whether it is a form of fields]
for (const [s, want] of [
  [{ type: 'object', properties: { a: { type: 'string' } } }, true],
  [{ $ref: '#/$defs/M', $defs: { M: { type: 'object', properties: { a: {} } } } }, false],
  [{ type: 'object', properties: { a: {} }, anyOf: [{ required: ['a'] }] }, false],
  [{ type: 'object', properties: { a: {} }, patternProperties: { '^x': {} } }, false],
  [{ type: 'object', properties: { a: {} }, additionalProperties: { type: 'integer' } }, false],
  [{ type: 'object', properties: { a: {} }, additionalProperties: false }, true],
  [{ type: 'integer' }, false],
]) same(form.isObjectSchema(s), want, `a form of fields for ${JSON.stringify(s)}`);

// A JSON field reads JSON; a typed field reads its type.
same(form.readValue({ oneOf: [{ type: 'string' }, { type: 'integer' }] }, '7', 'x'), { value: 7 }, 'JSON text 7 reads as a number');
same(form.readValue({ oneOf: [{ type: 'string' }] }, '"a"', 'x'), { value: 'a' }, 'JSON text "a" reads as a text');
same(form.readValue({ type: ['string', 'integer'] }, 'plain', 'x'), { error: 'x: expected JSON' }, 'JSON text that is none is refused');
same(form.readValue({ type: 'integer' }, '2.0', 'x'), { value: 2 }, '2.0 in an integer field is 2');
done();
