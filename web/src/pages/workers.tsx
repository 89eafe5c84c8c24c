import { WorkerList } from '../shared/workers';
import { Page } from '../shared/ui';

export function Workers() {
  return (
    <Page title="Workers" sub="Machines that run flows for this server. Refreshes every 10 seconds.">
      <WorkerList />
    </Page>
  );
}
