// Forms made from a JSON schema: a flow's parameter schema (the run form) and the schema a
// paused run asks its input with (the resume form). Values are edited as text and read back
// by the property's type; a value whose schema no typed field shows is edited as JSON text (the
// server checks every answer against the whole schema). A form sends what it shows: a boolean shows and sends false until it
// is set, and a required field that shows no value (an enum nothing is chosen in, an empty
// input) holds the form back until it has one.

export interface SchemaProp {
  type?: string | string[];
  default?: unknown;
  description?: string;
  title?: string;
  enum?: unknown[];
  const?: unknown;
  format?: string;
  anyOf?: SchemaProp[];
  properties?: Record<string, SchemaProp>;
  required?: string[];
  $ref?: string;
  not?: unknown;
}

// The kind of field for a value whose schema no typed field shows faithfully (several types,
// allOf/oneOf/not/if, a reference that does not resolve here): a JSON text, read as JSON.
export const JSON_KIND = 'json';

const SIMPLE_TYPES = new Set(['string', 'integer', 'number', 'boolean', 'array', 'object']);
// Keywords that constrain a value in ways a typed field cannot show.
const BEYOND_A_FIELD = ['allOf', 'oneOf', 'not', 'if', '$ref', '$dynamicRef'];
// Keywords of an object schema under which a form of its named properties falls short.
const BEYOND_A_FORM = [...BEYOND_A_FIELD, 'anyOf', 'patternProperties', 'dependentSchemas', 'propertyNames'];

function isObj(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

// The schema a local reference ("#/$defs/Name") names within `root`, or undefined.
function pointed(root: unknown, ref: string): unknown {
  if (!ref.startsWith('#/')) return ref === '#' ? root : undefined;
  let at: unknown = root;
  for (const raw of ref.slice(2).split('/')) {
    let key: string;
    try {
      key = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
    } catch {
      return undefined;
    }
    if (!isObj(at) || !(key in at)) return undefined;
    at = at[key];
  }
  return at;
}

// A property as a field shows it: a local "$ref" replaced by what it names (as model libraries
// write an enum or a nested model), in anyOf branches too, and a "const" as a one-value enum.
export function fieldSchema(root: unknown, p: unknown): SchemaProp {
  if (!isObj(p)) return p === true || p === undefined ? {} : { not: {} };
  let q = p as SchemaProp;
  const seen = new Set<string>();
  while (typeof q.$ref === 'string' && !seen.has(q.$ref)) {
    seen.add(q.$ref);
    const target = pointed(root, q.$ref);
    if (!isObj(target)) break;
    const { $ref: _, ...rest } = q;
    q = { ...(target as SchemaProp), ...rest };
  }
  if (Array.isArray(q.anyOf)) q = { ...q, anyOf: q.anyOf.map((a) => fieldSchema(root, a)) };
  if ('const' in q && !q.enum) q = { ...q, enum: [q.const] };
  return q;
}

// The properties of an object schema with its required names. The server keeps a JSON object's
// keys sorted, so the order the schema gave its properties in comes as a list of their names
// (`order`, as a paused run's question gives it): those come first in that order, any others
// after them as they come.
export function schemaProps(schema: unknown, order?: unknown): { props: [string, SchemaProp][]; required: Set<string> } {
  const s = (schema && typeof schema === 'object' ? schema : {}) as SchemaProp;
  const props: [string, SchemaProp][] = Object.entries(isObj(s.properties) ? s.properties : {}).map(([k, p]) => [k, fieldSchema(schema, p)]);
  if (Array.isArray(order)) {
    const rank = new Map<unknown, number>();
    order.forEach((k, i) => { if (!rank.has(k)) rank.set(k, i); });
    const at = (k: string) => rank.get(k) ?? order.length;
    props.sort((a, b) => at(a[0]) - at(b[0]));
  }
  return { props, required: new Set(Array.isArray(s.required) ? s.required : []) };
}

// The kind of field of a property: its one type (beside "null"), the one type of its anyOf
// branches beside null, the type of an enum's values when they are all texts, "string" for a
// property that names no type; else JSON_KIND.
export function typeOf(p: SchemaProp): string {
  if (!isObj(p)) return JSON_KIND;
  if (BEYOND_A_FIELD.some((k) => k in p)) return JSON_KIND;
  if (p.type !== undefined) {
    const types = (Array.isArray(p.type) ? p.type : [p.type]).filter((x) => x !== 'null');
    return types.length === 1 && SIMPLE_TYPES.has(types[0]) ? types[0] : JSON_KIND;
  }
  if (Array.isArray(p.enum)) return p.enum.every((v) => typeof v === 'string') ? 'string' : JSON_KIND;
  if (Array.isArray(p.anyOf)) {
    const alts = p.anyOf.filter((a) => !(isObj(a) && a.type === 'null' && Object.keys(a).length === 1));
    return alts.length === 1 ? typeOf(alts[0]) : JSON_KIND;
  }
  return 'string';
}

// The format of a property ("date", "date-time", ...), also when it sits in an anyOf branch.
export function formatOf(p: SchemaProp): string | undefined {
  if (typeof p.format === 'string') return p.format;
  for (const a of p.anyOf ?? []) if (a && typeof a.format === 'string') return a.format;
  return undefined;
}

// Whether a schema describes an object with named fields (one form field per property).
// Anything more (a reference at its top, alternatives, patterns of names) and the answer is
// asked for as one JSON text instead.
export function isObjectSchema(schema: unknown): boolean {
  if (!isObj(schema) || !isObj(schema.properties)) return false;
  if (BEYOND_A_FORM.some((k) => k in schema)) return false;
  if (isObj(schema.additionalProperties) || schema.additionalProperties === true) return false;
  const t = (schema as SchemaProp).type;
  return t === undefined || t === 'object' || (Array.isArray(t) && t.length === 1 && t[0] === 'object');
}

export function initialText(p: SchemaProp): string {
  // A literal (a "const", or an enum of one value) is chosen already.
  if (p.default === undefined && Array.isArray(p.enum) && p.enum.length === 1) {
    const only = p.enum[0];
    return typeof only === 'string' && typeOf(p) !== JSON_KIND ? only : JSON.stringify(only);
  }
  if (p.default === undefined || (p.default === null && typeOf(p) !== JSON_KIND))
    return !p.enum && typeOf(p) === 'boolean' ? 'false' : '';
  return typeof p.default === 'string' && typeOf(p) !== JSON_KIND ? p.default : JSON.stringify(p.default);
}

// Whether a field shows no value: an empty input, or an enum with nothing chosen (unless "" is
// one of its values).
export function showsNothing(p: SchemaProp, raw: string): boolean {
  if (raw !== '') return false;
  if (p.enum) return !p.enum.includes('');
  return typeOf(p) !== 'boolean';
}

// The labels of the required fields that show no value; the form sends nothing until none is left.
export function missingFields(schema: unknown, values: Record<string, string>, order?: unknown): string[] {
  const { props, required } = schemaProps(schema, order);
  return props.filter(([k, p]) => required.has(k) && showsNothing(p, values[k] ?? '')).map(([k, p]) => p.title || k);
}

// One value as typed into a field, read by the property's type; an error text when it does not read.
export function readValue(p: SchemaProp, raw: string, label: string): { value?: unknown; error?: string } {
  if (p.enum && raw === '' && !p.enum.includes('')) return { error: `${label}: choose one of its values` };
  const t = typeOf(p);
  if (t === 'string') return { value: raw };
  if (t === 'boolean') return { value: raw === 'true' };
  if (t === 'integer' || t === 'number') {
    const n = Number(raw.trim());
    if (raw.trim() === '' || !Number.isFinite(n)) return { error: `${label}: expected a number` };
    if (t === 'integer' && !Number.isInteger(n)) return { error: `${label}: expected a whole number` };
    return { value: n };
  }
  try {
    return { value: JSON.parse(raw) };
  } catch {
    return { error: `${label}: expected ${t === 'array' ? 'a JSON array' : t === 'object' ? 'a JSON object' : 'JSON'}` };
  }
}

// Reads every field of an object schema that shows a value (a boolean always does); optional
// fields that show none are left out, a required one is refused.
export function readObject(schema: unknown, values: Record<string, string>, order?: unknown): { value?: Record<string, unknown>; error?: string } {
  const { props, required } = schemaProps(schema, order);
  const out: Record<string, unknown> = {};
  for (const [k, p] of props) {
    const raw = !p.enum && typeOf(p) === 'boolean' ? values[k] || 'false' : values[k] ?? '';
    if (showsNothing(p, raw)) {
      if (required.has(k)) return { error: `${p.title || k} is required` };
      continue;
    }
    const r = readValue(p, raw, p.title || k);
    if (r.error) return { error: r.error };
    out[k] = r.value;
  }
  return { value: out };
}

export function Field({ name, prop, required, value, onChange }: {
  name: string;
  prop: SchemaProp;
  required: boolean;
  value: string;
  onChange: (v: string) => void;
}) {
  const t = typeOf(prop);
  const fmt = formatOf(prop);
  const set = (e: Event) => onChange((e.target as HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement).value);
  return (
    <label class="field">
      <span>
        {prop.title || name} {required && <span class="muted">(required)</span>} <span class="muted mono">{fmt ?? t}</span>
      </span>
      {prop.enum ? (
        <select name={name} value={value} required={required} onChange={set}>
          {!required && <option value="">—</option>}
          {required && !prop.enum.includes('') && <option value="" disabled>choose one</option>}
          {prop.enum.map((v) => (
            <option value={typeof v === 'string' && t !== JSON_KIND ? v : JSON.stringify(v)}>{typeof v === 'string' ? v : JSON.stringify(v)}</option>
          ))}
        </select>
      ) : t === 'boolean' ? (
        <select name={name} value={value || 'false'} onChange={set}>
          <option value="true">true</option>
          <option value="false">false</option>
        </select>
      ) : t === 'object' || t === 'array' || t === JSON_KIND ? (
        <textarea name={name} value={value} required={required} onInput={set} rows={3} placeholder={t === 'array' ? '[ ]' : t === 'object' ? '{ }' : 'JSON'} />
      ) : (
        <input
          name={name}
          value={value}
          required={required}
          onInput={set}
          inputMode={t === 'integer' || t === 'number' ? 'decimal' : undefined}
          placeholder={fmt === 'date' ? 'YYYY-MM-DD' : fmt === 'date-time' ? 'YYYY-MM-DDTHH:MM:SSZ' : undefined}
        />
      )}
      {prop.description && <span class="hint">{prop.description}</span>}
    </label>
  );
}

// The fields of an object schema, in the schema's order when `order` gives it.
export function SchemaFields({ schema, order, values, onChange }: {
  schema: unknown;
  order?: unknown;
  values: Record<string, string>;
  onChange: (values: Record<string, string>) => void;
}) {
  const { props, required } = schemaProps(schema, order);
  return (
    <>
      {props.map(([k, p]) => (
        <Field key={k} name={k} prop={p} required={required.has(k)} value={values[k] ?? ''} onChange={(v) => onChange({ ...values, [k]: v })} />
      ))}
    </>
  );
}

export function initialValues(schema: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, p] of schemaProps(schema).props) out[k] = initialText(p);
  return out;
}
