// The dialog plug-in's page script: the page's alert and confirm become the
// plug-in's message and confirm commands, so the engine's own modal dialogs
// never open over the window. Injected after the page bridge as
//   (<this function>)("<the bridge's global name>");
(function (bridgeGlobal) {
  'use strict';
  const ipc = window[bridgeGlobal];
  if (!ipc) return; // not our page
  const text = (message) => (message === undefined ? '' : String(message));
  window.alert = (message) => ipc.invoke('plugin:dialog|message', { message: text(message), kind: 'info' });
  window.confirm = (message) => ipc.invoke('plugin:dialog|confirm', { message: text(message), kind: 'info' });
})
