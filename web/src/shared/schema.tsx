// Forms made from a JSON schema: a flow's parameter schema (the run form) and the schema a
// paused run asks its input with (the resume form). Values are edited as text and read back
// by the property's type. A form sends what it shows: a boolean shows and sends false until it
// is set, and a required field that shows no value (an enum nothing is chosen in, an empty
// input) holds the form back until it has one.

export interface SchemaProp {
  type?: string | string[];
  default?: unknown;
  description?: string;
  title?: string;
  enum?: unknown[];
  format?: string;
  anyOf?: SchemaProp[];
  properties?: Record<string, SchemaProp>;
  required?: string[];
}

// The properties of an object schema with its required names. The server keeps a JSON object's
// keys sorted, so the order the schema gave its properties in comes as a list of their names
// (`order`, as a paused run's question gives it): those come first in that order, any others
// after them as they come.
export function schemaProps(schema: unknown, order?: unknown): { props: [string, SchemaProp][]; required: Set<string> } {
  const s = (schema && typeof schema === 'object' ? schema : {}) as SchemaProp;
  const props = Object.entries(s.properties ?? {});
  if (Array.isArray(order)) {
    const rank = new Map<unknown, number>();
    order.forEach((k, i) => { if (!rank.has(k)) rank.set(k, i); });
    const at = (k: string) => rank.get(k) ?? order.length;
    props.sort((a, b) => at(a[0]) - at(b[0]));
  }
  return { props, required: new Set(s.required ?? []) };
}

export function typeOf(p: SchemaProp): string {
  const t = Array.isArray(p.type) ? p.type.find((x) => x !== 'null') : p.type;
  if (t) return t;
  const alt = (p.anyOf ?? []).find((a) => a && a.type && a.type !== 'null');
  return alt ? typeOf(alt) : 'string';
}

// The format of a property ("date", "date-time", ...), also when it sits in an anyOf branch.
export function formatOf(p: SchemaProp): string | undefined {
  if (typeof p.format === 'string') return p.format;
  for (const a of p.anyOf ?? []) if (a && typeof a.format === 'string') return a.format;
  return undefined;
}

// Whether a schema describes an object with named fields (one form field per property).
export function isObjectSchema(schema: unknown): boolean {
  if (!schema || typeof schema !== 'object') return false;
  const s = schema as SchemaProp;
  return !!s.properties && typeof s.properties === 'object';
}

export function initialText(p: SchemaProp): string {
  if (p.default === undefined || p.default === null) return !p.enum && typeOf(p) === 'boolean' ? 'false' : '';
  return typeof p.default === 'string' ? p.default : JSON.stringify(p.default);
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
            <option value={typeof v === 'string' ? v : JSON.stringify(v)}>{String(v)}</option>
          ))}
        </select>
      ) : t === 'boolean' ? (
        <select name={name} value={value || 'false'} onChange={set}>
          <option value="true">true</option>
          <option value="false">false</option>
        </select>
      ) : t === 'object' || t === 'array' ? (
        <textarea name={name} value={value} required={required} onInput={set} rows={3} placeholder={t === 'array' ? '[ ]' : '{ }'} />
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
