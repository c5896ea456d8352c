import { createRoot } from 'react-dom/client';
import { AppShell } from './app/AppShell';
import './styles.css';

// The screen is mounted once into the page's one mount point and lives as long as the window.
// StrictMode is left out on purpose: its doubled effects would send the start-up requests twice.
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(<AppShell />);
}
