#pragma once
// The test pages. The main page waits for its sub-frame, says "ready", and on
// the event "run" sends every kind of traffic, then reports what it got.
namespace nr::test {

inline const char kSubPage[] = R"HTML(<!DOCTYPE html>
<html><body style="background:#203040;color:#eee;font:13px monospace">
<div>sub-frame</div><pre id="log" style="white-space:pre-wrap"></pre>
<script>
const log = document.getElementById('log');
QCefClient.addEventListener('run', (args) => {
  log.textContent += 'event run ' + JSON.stringify(args) + '\n';
  parent.postMessage({ kind: 'sub-event', args: args }, '*');
});
QCefClient.invoke('ping', { from: 'sub' });
QCefClient.query({ action: 'echo', data: { from: 'sub' } }).then(
  (r) => ({ ok: true, response: r, error: 0 }),
  (e) => ({ ok: false, response: e.message, error: e.error })
).then((r) => {
  log.textContent += 'query ' + JSON.stringify(r) + '\n';
  parent.postMessage({ kind: 'sub-done', qtVisible: typeof qt !== 'undefined', query: r }, '*');
});
</script></body></html>
)HTML";

inline const char kMainPage[] = R"HTML(<!DOCTYPE html>
<html><body style="background:#101820;color:#eee;font:13px monospace">
<h3>QCefView bridge test</h3>
<iframe id="sub" src="sub.html" style="width:760px;height:130px;border:1px solid #888"></iframe>
<pre id="log" style="white-space:pre-wrap"></pre>
<script>
const out = document.getElementById('log');
function note(s) { out.textContent += s + '\n'; }
let sub = null;
let subEvent = null;
let subEventSeen = null;
const subEventPromise = new Promise((resolve) => { subEventSeen = resolve; });
window.addEventListener('message', (e) => {
  if (!e.data || typeof e.data !== 'object') return;
  if (e.data.kind === 'sub-done') {
    sub = e.data;
    note('sub-frame query: ' + JSON.stringify(sub.query));
    QCefClient.invoke('ready', {});
    QCefClient.invoke('ping', { ready: true });
  } else if (e.data.kind === 'sub-event') {
    subEvent = e.data.args;
    subEventSeen();
  }
});
async function ask(name, request) {
  let r;
  try { r = { name: name, ok: true, response: await QCefClient.query(request), error: 0 }; }
  catch (e) { r = { name: name, ok: false, response: e.message, error: e.error }; }
  note(name + ': ' + (r.ok ? 'ok ' : 'failed ') + r.error + ' ' + r.response);
  return r;
}
QCefClient.addEventListener('run', async (args) => {
  note('event run ' + JSON.stringify(args));
  QCefClient.invoke('ping');
  QCefClient.invoke('ping', { a: 1, s: 'x' }, 'ignored');
  QCefClient.invoke('ping', [1, 2]);
  QCefClient.invoke('ping', 'text');
  QCefClient.invoke('ping', 5);
  QCefClient.invoke('pong', { b: 2 });
  const results = [];
  results.push(await ask('notjson', 'not json'));
  results.push(await ask('array', '[1,2]'));
  results.push(await ask('numberaction', { action: 5, data: {} }));
  results.push(await ask('nodata', { action: 'echo' }));
  results.push(await ask('arraydata', { action: 'echo', data: [1] }));
  results.push(await ask('echo', { action: 'echo', data: { v: 1 } }));
  results.push(await ask('unknown', { action: 'nosuch', data: {} }));
  results.push(await ask('threaded', { action: 'threaded', data: { t: 3 } }));
  await subEventPromise;
  note('sub-frame event ' + JSON.stringify(subEvent));
  QCefClient.invoke('report', { event: args, results: results, sub: sub, subEvent: subEvent });
  note('report sent');
});
</script></body></html>
)HTML";

}  // namespace nr::test
