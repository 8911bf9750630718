// What the main window shows once someone is signed in, loaded apart from the first screen:
// the frame with its panes and overlays, and the drive's dialogs (drawn above the settings).
export { default as MainWindow } from './MainWindow.svelte';
export { default as DriveDialogs } from '../settings/DriveDialogs.svelte';
