import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '@fontsource-variable/inter';
import '@fontsource/jetbrains-mono/400.css';
import '@fontsource/jetbrains-mono/500.css';
import './styles.css';
import { App } from './app/App';
import { exposeEvents, reloadOnNewToken } from './app/bridge';

// Links that would open inside the web view go to the system's browser instead.
import { installLinkGuard } from './app/links';

installLinkGuard();
exposeEvents(window);
reloadOnNewToken(window);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
