// The documents' embedded fonts (fonts.css), loaded by the page's entry beside the interface
// instead of with the stylesheet the first paint waits for: their rules were 22 KB of that
// stylesheet's 27, which the web view then received in several reads from the host, and when
// the host was held showing the window between two of them, the first paint waited for it too
// (about 100 ms, in a quarter of the starts measured). Nothing on the first screen uses them.
import './fonts.css';
