export default {
  // Every component of ours is written in runes mode.
  compilerOptions: { runes: true },
};
