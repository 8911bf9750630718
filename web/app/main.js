import './design/app.css';
import App from './App.svelte';
import { startUp } from './startup.js';
import { mountWindow } from './router.js';

startUp();
mountWindow(document.getElementById('app'), window.location.hash, App);
