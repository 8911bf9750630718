// "Latest answer wins" for loaders: each load gets a check that stays true until a newer load
// starts, so an answer that arrives after the screen moved on is dropped.
//
//   const opens = new Latest();
//   async open(id) {
//     const live = opens.start();          // the loads before this one are stale from now on
//     const row = await read(id);
//     if (live()) this.row = row;          // shown only while no newer open has started
//   }
//   pickView() {
//     const live = opens.check();          // belongs to the open in progress, starts nothing
//     readRaw(id).then((raw) => live() && (this.raw = raw));
//   }

export class Latest {
  #round = 0;

  /** Starts a load: every load started before it is stale from now on. Answers its check. */
  start() {
    this.#round += 1;
    return this.check();
  }

  /** The check of the load in progress, for later work that belongs to it. */
  check() {
    const round = this.#round;
    return () => round === this.#round;
  }

  /** Every load in progress is stale from now on (the screen closed or was reset). */
  drop() {
    this.#round += 1;
  }
}
