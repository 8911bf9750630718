// The first code of the main script: marks when the script began to run, so the start-up
// timeline tells fetching and parsing apart from evaluating the modules.
performance.mark('qm-script-start');
