import { missedChanges, useApi, useStream } from '../shared/hooks';
import { ListState, ListTable } from '../shared/list_state';
import { Badge, Empty, Page, fmtTime, listOf } from '../shared/ui';

interface Variable {
  name: string;
  value?: unknown;
  secret?: boolean;
  tags?: string[];
  updated_at?: number;
}

export function Variables() {
  const vars = useApi<unknown>('api/variables');
  useStream((kind) => {
    if (kind === 'variable.updated' || missedChanges(kind)) vars.reload();
  });
  const list = listOf<Variable>(vars.data, 'variables');
  return (
    <Page title="Variables" sub="Values flows read at run time. Secrets are stored encrypted and shown masked; only a server with an API token serves one in the clear, to a request that presents the token or signs in.">
      <ListState
        error={vars.error}
        what="Variables"
        retry={vars.reload}
        loading={!vars.data}
        items={list}
        empty={<Empty title="No variables">Set variables from flows or through the API.</Empty>}
      >
        <ListTable id="variables-table" head={<tr><th>Name</th><th>Value</th><th>Tags</th><th>Updated</th></tr>}>
          {list.map((v) => (
            <tr key={v.name}>
              <td class="mono">{v.name}</td>
              <td class="mono">{v.secret ? <Badge tone="warn">secret ••••••••</Badge> : typeof v.value === 'string' ? v.value : JSON.stringify(v.value)}</td>
              <td>{(v.tags ?? []).join(', ') || <span class="muted">—</span>}</td>
              <td>{fmtTime(v.updated_at)}</td>
            </tr>
          ))}
        </ListTable>
      </ListState>
    </Page>
  );
}
