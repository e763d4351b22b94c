// The placeholder front end: shows the application's name and version and
// whether Bootstrap answered. Kept minimal until the real front end lands.
(function () {
  "use strict";
  const status = document.getElementById("status");
  if (!window.vorlan) {
    status.textContent = "no bridge";
    return;
  }
  window.vorlan.call("LogFromFrontend", "info", "placeholder loaded");
  window.vorlan.call("GetAppVersion").then(function (v) {
    document.getElementById("version").textContent = "version " + v;
  });
  window.vorlan
    .call("Bootstrap")
    .then(function (boot) {
      const ws = boot && boot.workspaces ? boot.workspaces.length : 0;
      status.textContent = "Bootstrap answered: " + ws + " workspace(s), model " + (boot.settings.model || "none");
      document.body.dataset.bootstrap = "ok";
    })
    .catch(function (err) {
      status.textContent = "Bootstrap failed: " + err.message;
      document.body.dataset.bootstrap = "failed";
    });
})();
