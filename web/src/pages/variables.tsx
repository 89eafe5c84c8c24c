import { useApi, useStream } from '../shared/hooks';
import { Badge, Card, Empty, ErrorBox, Loading, Page, fmtTime, listOf } from '../shared/ui';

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
    if (kind === 'variable.updated') vars.reload();
  });
  const list = listOf<Variable>(vars.data, 'variables');
  return (
    <Page title="Variables" sub="Values flows read at run time. Secret values never leave the server.">
      {vars.error ? (
        <ErrorBox error={vars.error} what="Variables" retry={vars.reload} />
      ) : !vars.data ? (
        <Loading />
      ) : list.length === 0 ? (
        <Empty title="No variables">Set variables from flows or through the API.</Empty>
      ) : (
        <Card>
          <div class="flush">
            <table class="table" id="variables-table">
              <thead><tr><th>Name</th><th>Value</th><th>Tags</th><th>Updated</th></tr></thead>
              <tbody>
                {list.map((v) => (
                  <tr key={v.name}>
                    <td class="mono">{v.name}</td>
                    <td class="mono">{v.secret ? <Badge tone="warn">secret ••••••••</Badge> : typeof v.value === 'string' ? v.value : JSON.stringify(v.value)}</td>
                    <td>{(v.tags ?? []).join(', ') || <span class="muted">—</span>}</td>
                    <td>{fmtTime(v.updated_at)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        </Card>
      )}
    </Page>
  );
}
