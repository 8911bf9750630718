import '../app/start-mark.js';
import '../app/design/app.css';
import App from './App.svelte';
import { startUp } from '../app/startup.js';
import { mountWindow } from './router.js';
import { trimFontStack } from '../app/font-stack.js';

// Marks of the start-up timeline (read by the start-up benchmark through the page's timings).
performance.mark('qm-modules-evaluated');
trimFontStack();
startUp();
performance.mark('qm-started');
mountWindow(document.getElementById('app'), window.location.hash, App).then(() => performance.mark('qm-mounted'));
