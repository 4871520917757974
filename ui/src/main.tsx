import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { invoke } from './bridge';

function App() {
  const [state, setState] = useState<string>('…');
  useEffect(() => {
    invoke('auth_state').then(
      (s) => setState(JSON.stringify(s)),
      (e) => setState(String(e)),
    );
  }, []);
  return <pre id="auth-state">{state}</pre>;
}

render(<App />, document.getElementById('root')!);
