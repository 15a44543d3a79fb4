// The server keeps a point list of its own (/add_point, /delete_point, /clear_all,
// /bulk_add_points), which follows the plane's points. The page's list is the one that
// counts: each edit is sent after the one before it has been answered, and a call that
// fails is reported without holding up the ones after it. The map's stops are not sent.

export class ServerMirror {
  // api: the calls of api.js; onError(error) hears of a call that failed.
  constructor(api, onError) {
    this.api = api;
    this.onError = onError;
    this.chain = Promise.resolve();
  }

  // Runs the task after every earlier one; the promise settles when it has run.
  run(task) {
    this.chain = this.chain.then(task).catch((error) => this.onError(error));
    return this.chain;
  }

  add(point) {
    return this.run(() => this.api.addPoint(point));
  }

  remove(point) {
    return this.run(() => this.api.deletePoint(point));
  }

  clear() {
    return this.run(() => this.api.clearAll());
  }

  // The whole list anew, as it is now: after an import, undo or redo, and at the start.
  replaceAll(points) {
    return this.run(async () => {
      await this.api.clearAll();
      if (points.length > 0) await this.api.bulkAddPoints(points);
    });
  }
}
