import type { ComponentChildren } from 'preact';
import { Json, fmtTime } from './ui';

export interface Artifact {
  id: number;
  external_id: string;
  run_id: number;
  task_run_id?: number | null;
  kind: string;
  key?: string | null;
  data: unknown;
  created_at: number;
  updated_at: number;
}

// Only web addresses become links or images; anything else (javascript:, file:, ...) is shown as text.
export function safeUrl(url: unknown, image = false): string | null {
  if (typeof url !== 'string') return null;
  const u = url.trim();
  if (/^https?:\/\//i.test(u)) return u;
  if (image && /^data:image\/(png|gif|jpeg|webp);base64,[A-Za-z0-9+/=\s]+$/i.test(u)) return u;
  return null;
}

// Inline markdown: `code`, **bold**, *italic* and [text](http...) links, built as elements.
function inline(text: string): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  const re = /(`[^`]+`)|(\*\*[^*]+\*\*)|(\*[^*\s][^*]*\*)|(\[[^\]]+\]\((?:[^()\s]|\([^()\s]*\))+\))/g;
  let last = 0;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text))) {
    if (m.index > last) out.push(text.slice(last, m.index));
    const t = m[0];
    if (m[1]) out.push(<code>{t.slice(1, -1)}</code>);
    else if (m[2]) out.push(<strong>{t.slice(2, -2)}</strong>);
    else if (m[3]) out.push(<em>{t.slice(1, -1)}</em>);
    else {
      const close = t.indexOf('](');
      const label = t.slice(1, close);
      const href = safeUrl(t.slice(close + 2, -1));
      out.push(href ? <a href={href} target="_blank" rel="noopener noreferrer">{label}</a> : label);
    }
    last = m.index + t.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

// A small markdown reader (headings, lists, code blocks, paragraphs). Nothing is inserted as HTML.
export function Markdown({ text }: { text: string }) {
  const blocks: ComponentChildren[] = [];
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let para: string[] = [];
  let list: { ordered: boolean; items: string[] } | null = null;
  const flush = () => {
    if (para.length) blocks.push(<p>{inline(para.join(' '))}</p>);
    para = [];
    if (list) blocks.push(list.ordered ? <ol>{list.items.map((i) => <li>{inline(i)}</li>)}</ol> : <ul>{list.items.map((i) => <li>{inline(i)}</li>)}</ul>);
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith('```')) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
      blocks.push(<pre class="json">{code.join('\n')}</pre>);
      continue;
    }
    const h = line.match(/^(#{1,6})\s+(.*)$/);
    const ul = line.match(/^\s*[-*+]\s+(.*)$/);
    const ol = line.match(/^\s*\d+[.)]\s+(.*)$/);
    if (h) {
      flush();
      const level = Math.min(h[1].length + 2, 6);
      const Tag = `h${level}` as 'h3';
      blocks.push(<Tag>{inline(h[2])}</Tag>);
    } else if (ul || ol) {
      if (para.length) {
        const p = para;
        para = [];
        blocks.push(<p>{inline(p.join(' '))}</p>);
      }
      const ordered = !!ol;
      if (list && list.ordered !== ordered) flush();
      if (!list) list = { ordered, items: [] };
      list.items.push((ul ?? ol)![1]);
    } else if (line.trim() === '') {
      flush();
    } else {
      if (list) flush();
      para.push(line.trim());
    }
  }
  flush();
  return <div class="markdown">{blocks}</div>;
}

function cell(v: unknown): string {
  if (v === null || v === undefined) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

// A table artifact: a list of records (columns from their keys), a list of rows, or
// {columns, rows} / {columns, data}.
export function tableOf(data: unknown): { columns: string[]; rows: unknown[][] } | null {
  if (Array.isArray(data)) {
    if (data.every((r) => r && typeof r === 'object' && !Array.isArray(r))) {
      const columns: string[] = [];
      for (const r of data as Record<string, unknown>[]) for (const k of Object.keys(r)) if (!columns.includes(k)) columns.push(k);
      return { columns, rows: (data as Record<string, unknown>[]).map((r) => columns.map((c) => r[c])) };
    }
    if (data.every((r) => Array.isArray(r))) {
      const width = Math.max(0, ...(data as unknown[][]).map((r) => r.length));
      return { columns: Array.from({ length: width }, (_, i) => String(i + 1)), rows: data as unknown[][] };
    }
    return null;
  }
  if (data && typeof data === 'object') {
    const o = data as Record<string, unknown>;
    const rows = o.rows ?? o.data;
    if (Array.isArray(o.columns) && Array.isArray(rows)) {
      const columns = o.columns.map(String);
      const asRows = (rows as unknown[]).map((r) =>
        Array.isArray(r) ? r : r && typeof r === 'object' ? columns.map((c) => (r as Record<string, unknown>)[c]) : [r]);
      return { columns, rows: asRows };
    }
    if (Array.isArray(rows)) return tableOf(rows);
  }
  return null;
}

function ArtifactBody({ a }: { a: Artifact }) {
  const d = a.data;
  const obj = d && typeof d === 'object' && !Array.isArray(d) ? (d as Record<string, unknown>) : null;
  switch (a.kind) {
    case 'markdown': {
      const text = typeof d === 'string' ? d : typeof obj?.markdown === 'string' ? obj.markdown : null;
      if (text !== null) return <Markdown text={text} />;
      break;
    }
    case 'table': {
      const t = tableOf(d);
      if (t)
        return (
          <div class="artifact-table">
            <table class="table">
              <thead><tr>{t.columns.map((c) => <th>{c}</th>)}</tr></thead>
              <tbody>
                {t.rows.slice(0, 500).map((r) => <tr>{t.columns.map((_, i) => <td>{cell(r[i])}</td>)}</tr>)}
              </tbody>
            </table>
            {t.rows.length > 500 && <div class="muted">First 500 of {t.rows.length} rows.</div>}
          </div>
        );
      break;
    }
    case 'progress': {
      const raw = typeof d === 'number' ? d : typeof obj?.progress === 'number' ? obj.progress : typeof obj?.value === 'number' ? obj.value : null;
      if (raw !== null && Number.isFinite(raw)) {
        const pct = Math.max(0, Math.min(100, raw <= 1 ? raw * 100 : raw));
        return (
          <div class="progress" role="progressbar" aria-valuenow={Math.round(pct)} aria-valuemin={0} aria-valuemax={100}>
            <div class="progress-bar" style={{ width: `${pct}%` }} />
            <span>{Math.round(pct)}%</span>
          </div>
        );
      }
      break;
    }
    case 'link': {
      const href = safeUrl(typeof d === 'string' ? d : obj?.url ?? obj?.link);
      const label = typeof obj?.title === 'string' ? obj.title : typeof obj?.text === 'string' ? obj.text : href;
      if (href) return <a href={href} target="_blank" rel="noopener noreferrer">{label}</a>;
      break;
    }
    case 'image': {
      const src = safeUrl(typeof d === 'string' ? d : obj?.url ?? obj?.src, true);
      if (src) return <img class="artifact-image" src={src} alt={a.key ?? 'image'} />;
      break;
    }
  }
  return <Json value={d} />;
}

export function ArtifactList({ artifacts, taskNames }: { artifacts: Artifact[]; taskNames: Map<number, string> }) {
  return (
    <div class="artifacts" id="run-artifacts">
      {artifacts.map((a) => (
        <div class="artifact" key={a.id} data-artifact={a.key ?? a.kind}>
          <div class="artifact-head">
            <strong>{a.key ?? <span class="muted">no key</span>}</strong>
            <span class="badge tone-mute">{a.kind}</span>
            {a.task_run_id ? <span class="muted">task {taskNames.get(a.task_run_id) ?? `#${a.task_run_id}`}</span> : <span class="muted">run</span>}
            <span class="spacer" />
            <span class="muted">{fmtTime(a.updated_at)}</span>
          </div>
          <ArtifactBody a={a} />
        </div>
      ))}
    </div>
  );
}
