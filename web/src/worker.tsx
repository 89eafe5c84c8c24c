import { render } from 'preact';
import { useState } from 'preact/hooks';
import './shared/styles.css';
import { TokenGate } from './shared/gate';
import { WorkerStatus } from './shared/workers';

function WorkerPage() {
  const [epoch, setEpoch] = useState(0);
  return (
    <>
      <WorkerStatus key={epoch} />
      <TokenGate onAdmitted={() => setEpoch((e) => e + 1)} />
    </>
  );
}

render(<WorkerPage />, document.getElementById('app')!);
