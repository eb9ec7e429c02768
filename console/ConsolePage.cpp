// The console's page (see ConsolePage.h): plain HTML, CSS and JavaScript.
#include "console/ConsolePage.h"

namespace console {

const char* const kPageHtml = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ostrid network console</title>
<link rel="stylesheet" href="/console.css">
<script src="/console.js" defer></script>
</head>
<body>
<header>
  <h1>Ostrid network console</h1>
  <p id="stream-state" role="status" aria-live="polite">Live updates: not connected</p>
</header>
<main>
<section aria-labelledby="members-title">
  <h2 id="members-title">Members</h2>
  <div class="scroll">
  <table id="members">
    <caption class="hidden">Devices on the network</caption>
    <thead><tr><th scope="col">Number</th><th scope="col">Address</th><th scope="col">Daemon</th>
      <th scope="col">Handles</th><th scope="col">Listeners</th><th scope="col">Waiting</th><th scope="col">Fault</th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
  <p id="fault-result" role="status" aria-live="polite"></p>
</section>

<section aria-labelledby="send-title">
  <h2 id="send-title">Send a message</h2>
  <form id="send-form" novalidate>
    <div class="field"><label for="send-from">From (any number or a name)</label>
      <input id="send-from" name="from" value="+15550000000" required autocomplete="off"></div>
    <div class="field"><label for="send-to">To (a member)</label>
      <select id="send-to" name="to" required></select></div>
    <fieldset><legend>Payload</legend>
      <label><input type="radio" name="kind" value="text" checked> Text (GSM 7-bit)</label>
      <label><input type="radio" name="kind" value="hex"> Binary (hex)</label>
    </fieldset>
    <div class="field"><label for="send-body">Text, or bytes in hex</label>
      <textarea id="send-body" name="body" rows="3" required></textarea></div>
    <div class="field"><label for="send-port">Port (1-65535, empty for none)</label>
      <input id="send-port" name="port" type="number" min="1" max="65535" inputmode="numeric"></div>
    <div class="field"><label for="send-parts">Parts</label>
      <input id="send-parts" name="parts" type="number" min="1" max="255" value="1" inputmode="numeric"></div>
    <button type="submit" id="send-button">Send</button>
    <p id="send-result" role="status" aria-live="polite"></p>
  </form>
</section>

<section aria-labelledby="messages-title">
  <h2 id="messages-title">Messages</h2>
  <div class="scroll">
  <table id="messages">
    <caption class="hidden">Messages the network carried, newest last; choose one to see it decoded</caption>
    <thead><tr><th scope="col">#</th><th scope="col">Time</th><th scope="col">From</th><th scope="col">To</th>
      <th scope="col">Ports</th><th scope="col">Part</th><th scope="col">State</th><th scope="col">Content</th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>

<section aria-labelledby="detail-title" id="detail-section">
  <h2 id="detail-title" tabindex="-1">Message detail</h2>
  <p id="detail-empty">Choose a message above.</p>
  <div id="detail" class="detail" hidden>
    <dl id="detail-fields"></dl>
    <div><h3>TPDU (hex)</h3><pre id="detail-hex"></pre></div>
  </div>
</section>
</main>
</body>
</html>
)PAGE";

const char* const kPageScript = R"PAGE('use strict';
(function () {
  const token = new URLSearchParams(location.search).get('token') || '';
  const state = { lastEventId: 0, messages: new Map(), stream: null, members: [] };
  const $ = (id) => document.getElementById(id);

  function api(path, options) {
    const init = Object.assign({ headers: {} }, options || {});
    init.headers['X-Ostrid-Token'] = token;
    if (init.body) init.headers['Content-Type'] = 'application/json';
    return fetch(path, init).then((res) => res.json().then((body) => {
      if (!res.ok) throw new Error(body.error || ('HTTP ' + res.status));
      return body;
    }));
  }

  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  function renderMembers(members) {
    state.members = members;
    const body = $('members').tBodies[0];
    body.replaceChildren();
    const to = $('send-to');
    const chosen = to.value;
    to.replaceChildren();
    for (const m of members) {
      const row = document.createElement('tr');
      row.dataset.number = m.number;
      cell(row, m.number);
      cell(row, m.address);
      cell(row, m.daemon ? 'running' : 'not running', m.daemon ? 'ok' : 'off');
      cell(row, m.handles + ' (' + m.messageHandles + ' for messages)');
      cell(row, m.listeners.length ? m.listeners.map((l) => l.port + ' (' + l.window + ')').join(', ') : 'none');
      cell(row, String(m.waiting));
      const td = document.createElement('td');
      const form = document.createElement('form');
      form.className = 'fault';
      const id = 'fault-' + m.number.replace(/\W/g, '');
      const label = document.createElement('label');
      label.htmlFor = id;
      label.className = 'hidden';
      label.textContent = 'Fault for ' + m.number;
      const input = document.createElement('input');
      input.id = id;
      input.placeholder = 'detach, drop 1, clear';
      const button = document.createElement('button');
      button.type = 'submit';
      button.textContent = 'Set';
      button.setAttribute('aria-label', 'Set the fault of ' + m.number);
      form.append(label, input, button);
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        api('/api/members/' + encodeURIComponent(m.number) + '/faults',
            { method: 'POST', body: JSON.stringify({ fault: input.value }) })
          .then((r) => { $('fault-result').textContent = r.number + ': ' + r.fault + ' in force'; })
          .catch((err) => { $('fault-result').textContent = m.number + ': ' + err.message; });
      });
      td.appendChild(form);
      row.appendChild(td);
      body.appendChild(row);
      const option = document.createElement('option');
      option.value = m.number;
      option.textContent = m.number;
      to.appendChild(option);
    }
    if (chosen) to.value = chosen;
  }

  // A message's change may change a member's waiting count: the list is
  // read again, at most once a second.
  let membersTimer = null;
  function membersSoon() {
    if (membersTimer !== null) return;
    membersTimer = setTimeout(() => { membersTimer = null; loadMembers(); }, 1000);
  }

  function loadMembers() {
    return api('/api/members').then(renderMembers).catch((err) => { $('stream-state').textContent = err.message; });
  }

  function upsertMessage(m) {
    state.messages.set(m.id, m);
    const body = $('messages').tBodies[0];
    let row = body.querySelector('tr[data-id="' + m.id + '"]');
    const fresh = !row;
    if (fresh) {
      row = document.createElement('tr');
      row.dataset.id = String(m.id);
      row.tabIndex = 0;
      row.addEventListener('click', () => showDetail(m.id));
      row.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); showDetail(m.id); }
      });
    }
    row.replaceChildren();
    row.className = 'state-' + m.state;
    row.dataset.state = m.state;
    cell(row, String(m.id));
    cell(row, m.time.replace('T', ' ').replace('Z', ''));
    cell(row, m.from);
    cell(row, m.to);
    cell(row, m.ports ? m.ports.destination + ' \u2190 ' + m.ports.source : '');
    cell(row, m.parts ? m.parts.sequence + '/' + m.parts.count + ' (ref ' + m.parts.reference + ')' : '1/1');
    cell(row, m.state + (m.reason ? ': ' + m.reason : ''), 'state');
    cell(row, m.summary);
    row.setAttribute('aria-label', 'Message ' + m.id + ' from ' + m.from + ' to ' + m.to + ', ' + m.state);
    if (fresh) {
      const after = [...body.rows].find((r) => Number(r.dataset.id) > m.id);
      body.insertBefore(row, after || null);
    }
  }

  function loadMessages() {
    let after = 0;
    const page = () => api('/api/messages?after=' + after + '&limit=1000').then((list) => {
      list.forEach(upsertMessage);
      if (list.length === 1000) { after = list[list.length - 1].id; return page(); }
      return null;
    });
    return page();
  }

  function field(list, name, value) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    list.append(dt, dd);
  }

  function showDetail(id) {
    api('/api/messages/' + id).then((m) => {
      const list = $('detail-fields');
      list.replaceChildren();
      const d = m.decoded;
      field(list, 'Message', '#' + m.id + ', ' + m.state + (m.reason ? ' (' + m.reason + ')' : ''));
      if (d.error) {
        field(list, 'First octet', d.firstOctet || '');
        field(list, 'Decoding', d.error);
      } else {
        field(list, 'Type', d.type);
        field(list, 'First octet', d.firstOctet + ' ' + Object.entries(d.flags).map(([k, v]) => k + '=' + v).join(' '));
        field(list, d.address.field, d.address.text + ' (' + d.address.type + ', plan ' + d.address.plan + ')');
        if (d.reference !== undefined) field(list, 'TP-MR', String(d.reference));
        field(list, 'TP-PID', d.pid);
        field(list, 'TP-DCS', d.dcs.value + ' ' + d.dcs.alphabet + (d.dcs.class === null ? '' : ', class ' + d.dcs.class));
        if (d.timestamp) field(list, 'TP-SCTS', d.timestamp);
        field(list, 'TP-UDL', String(d.udl));
        for (const e of d.elements) field(list, 'UDH element ' + e.iei, e.name + ': ' + e.data);
        if (m.ports) field(list, 'Ports', 'destination ' + m.ports.destination + ', source ' + m.ports.source);
        if (m.parts) field(list, 'Concatenation', 'reference ' + m.parts.reference + ', part ' + m.parts.sequence + ' of ' + m.parts.count);
        if (d.text !== undefined) field(list, 'Text', d.text);
        if (d.data !== undefined) field(list, 'Bytes', d.data);
      }
      $('detail-hex').textContent = m.tpdu.replace(/(..)/g, '$1 ').trim();
      $('detail').hidden = false;
      $('detail-empty').hidden = true;
      $('detail-title').focus();
    }).catch((err) => { $('detail-empty').hidden = false; $('detail-empty').textContent = err.message; });
  }

  function openStream() {
    if (state.stream) state.stream.close();
    let url = '/api/events?token=' + encodeURIComponent(token);
    if (state.lastEventId) url += '&lastEventId=' + state.lastEventId;
    const source = new EventSource(url);
    state.stream = source;
    source.onopen = () => { $('stream-state').textContent = 'Live updates: connected'; };
    source.onerror = () => { $('stream-state').textContent = 'Live updates: reconnecting'; };
    const seen = (e) => { if (e.lastEventId) state.lastEventId = Math.max(state.lastEventId, Number(e.lastEventId)); };
    source.addEventListener('message', (e) => { seen(e); upsertMessage(JSON.parse(e.data)); membersSoon(); });
    source.addEventListener('member', (e) => { seen(e); loadMembers(); });
    source.addEventListener('reset', () => { loadMembers(); loadMessages(); });
  }

  function send(e) {
    e.preventDefault();
    const form = $('send-form');
    const kind = form.elements.kind.value;
    const request = { from: $('send-from').value, to: $('send-to').value };
    request[kind] = $('send-body').value;
    if ($('send-port').value) request.port = Number($('send-port').value);
    if ($('send-parts').value) request.parts = Number($('send-parts').value);
    $('send-result').textContent = 'Sending...';
    api('/api/messages', { method: 'POST', body: JSON.stringify(request) })
      .then((r) => { $('send-result').textContent = 'Sent ' + r.sent + ' part(s) to ' + r.to; })
      .catch((err) => { $('send-result').textContent = 'Not sent: ' + err.message; });
  }

  window.ostridConsole = {
    state,
    reconnect: openStream,
    disconnect: () => { if (state.stream) { state.stream.close(); state.stream = null; } },
  };

  document.addEventListener('DOMContentLoaded', () => {
    $('send-form').addEventListener('submit', send);
    loadMembers();
    loadMessages();
  });
  // The stream opens once the page has loaded.
  window.addEventListener('load', () => openStream());
})();
)PAGE";

const char* const kPageStyle = R"PAGE(
:root { color-scheme: light; font-family: system-ui, sans-serif; line-height: 1.4; }
body { margin: 0 auto; padding: 0.5rem 1rem 2rem; max-width: 80rem; background: #fbfbfb; color: #111; }
h1 { font-size: 1.4rem; margin: 0.5rem 0; }
h2 { font-size: 1.15rem; border-bottom: 1px solid #ccc; margin-top: 1.5rem; }
.hidden { position: absolute; width: 1px; height: 1px; overflow: hidden; clip: rect(0 0 0 0); white-space: nowrap; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: 0.9rem; }
th, td { text-align: left; padding: 0.25rem 0.5rem; border-bottom: 1px solid #e2e2e2; vertical-align: top; }
tbody tr[data-id] { cursor: pointer; }
tbody tr[data-id]:hover, tbody tr[data-id]:focus { background: #e8f0fe; outline: 2px solid #1a56db; }
.ok { color: #05672d; } .off { color: #8a1c1c; }
tr.state-undeliverable td.state, tr.state-dropped td.state { color: #8a1c1c; font-weight: bold; }
tr.state-undeliverable td.state::before { content: "\26A0  "; }
form .field { display: flex; flex-direction: column; margin: 0.4rem 0; max-width: 32rem; }
fieldset { max-width: 31rem; border: 1px solid #ccc; }
input, select, textarea, button { font: inherit; padding: 0.25rem; }
button { cursor: pointer; }
:focus-visible { outline: 3px solid #1a56db; outline-offset: 1px; }
form.fault { display: flex; gap: 0.25rem; }
form.fault input { width: 10rem; }
.detail { display: grid; grid-template-columns: minmax(0, 1fr) minmax(0, 1fr); gap: 1rem; }
.detail dl { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: 0.2rem 0.75rem; margin: 0; }
.detail dt { font-weight: bold; } .detail dd { margin: 0; overflow-wrap: anywhere; }
pre { white-space: pre-wrap; overflow-wrap: anywhere; background: #f0f0f0; padding: 0.5rem; }
@media (max-width: 40rem) {
  .detail { grid-template-columns: 1fr; }
  th, td { padding: 0.2rem; }
}
)PAGE";

}  // namespace console
