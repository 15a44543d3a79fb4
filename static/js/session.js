// What the page holds besides its stored state (state.js): the selection, the modes of the
// moment and what the last render drew. scripts.js owns the one session of a page and is the
// only module that reads or changes it; nothing of it survives a reload.

export function createSession() {
  return {
    // The selected point of each workspace, -1 for none.
    selected: { plane: -1, map: -1 },
    // The next click on a point makes it the depot.
    picking: false,
    // A solve is on its way to the server, under this request id; a stop was asked for.
    solving: false,
    solveId: null,
    stopping: false,
    // What the solve's progress says of its state ("Queued (place 2)…"), null before it says.
    solveState: null,
    // The running solve's best tour so far, {points, indices}, drawn over those points until its
    // answer comes.
    liveTour: null,
    // The planner was told to stop; nothing is solved any more.
    stopped: false,
    // Each workspace's status line, solve timer and banner ({text, kind} or null).
    messages: {
      plane: { status: "", timer: "", banner: null },
      map: { status: "", timer: "", banner: null },
    },
    // The method the options form shows for the workspace (the map takes LKH-3 only).
    effectiveMethod: null,
    // The user changed an option before the saved settings came from the server.
    optionsTouched: false,
    // The point list and workspace the last render gave the point table.
    lastRendered: { points: null, workspace: null },
    // The workspace whose new points are fitted into view once they are drawn.
    pendingFit: null,
    // Each workspace's last tour and the points it was solved for, {points, result}: stops
    // placed after it may be inserted into it.
    lastTour: { plane: null, map: null },
    // dragenter minus dragleave of files over the page: the drop hint shows while above 0.
    dragDepth: 0,
  };
}
