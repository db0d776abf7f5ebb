/*
 * Holds the whole web interface, markup, style and script, as one string built into the library.
 * On opening, the script's refreshAll fetches the config tree, fills the controls and renews the
 * preset list; after that pollChanges runs every 2 s. User actions go through act, which shows a
 * "set" answer with the same showConfig as the polls. lastTree ties these together: polls compare
 * with it and replace it, and a failed act sets it to null, so that the next successful poll
 * treats every leaf as changed. Error answers become exceptions in jsonRequest and end in the
 * status line.
 */
#include "web/web_page.h"

namespace vornix::stub {
namespace {

// Texts from the processor (names of presets and of the processor) are only
// ever put in with textContent or option values, never parsed as HTML.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VORNIX.ZQ</title>
<style>
body { font-family: sans-serif; margin: 2em; background: #f4f4f4; color: #222; }
section { background: #fff; border-radius: 6px; padding: 1em; margin-bottom: 1em; max-width: 36em; }
h1 { font-size: 1.4em; }
label { display: inline-block; min-width: 7em; }
#status { color: #a00; min-height: 1.2em; }
</style>
</head>
<body>
<h1 id="processorname">VORNIX.ZQ</h1>
<section>
  <div><label>Preset</label><span id="presetname">-</span> <span id="presetmodified"></span></div>
  <div><label for="presetlist">Load</label><select id="presetlist"></select> <button id="loadpreset">Load</button> <span id="presetmore"></span></div>
  <div><label for="saveas">Save as</label><input id="saveas" type="text" maxlength="128"> <button id="savepreset">Save</button></div>
</section>
<section>
  <div><label for="gain">Input gain</label><input id="gain" type="range" min="-60" max="24" step="0.5"> <span id="gainvalue"></span> dB</div>
  <div><label for="r128">R128</label><input id="r128" type="checkbox"></div>
</section>
<div id="status"></div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
// A page opened with a login in its address (user:secret@host) has it in its
// URL, and fetch refuses every URL relative to that; the origin holds none.
const jsonUrl = new URL("/json", location.origin).href;
// The config tree last received; polls show only the leaves that differ, so
// a control the user is moving is not pulled back by an unrelated poll.
let lastTree = null;
// One poll at a time: answers of overlapping polls can come back out of order.
let polling = false;

async function jsonRequest(request) {
  const response = await fetch(jsonUrl, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(request),
    credentials: "same-origin",
    // A server that never answers must not hold the polls up for good.
    signal: AbortSignal.timeout(10000)
  });
  const answer = await response.json();
  if (answer && answer.error !== undefined) throw new Error(answer.error);
  return answer;
}

function showError(error) { $("status").textContent = error ? String(error.message || error) : ""; }

function showConfig(tree) {
  if (!tree) return;
  if (tree.processorname !== undefined) { $("processorname").textContent = tree.processorname; document.title = tree.processorname; }
  if (tree.presetinfo) {
    if (tree.presetinfo.name !== undefined) $("presetname").textContent = tree.presetinfo.name;
    if (tree.presetinfo.modified !== undefined) $("presetmodified").textContent = tree.presetinfo.modified ? "(modified)" : "";
  }
  if (tree.in && tree.in.gain !== undefined) { $("gain").value = tree.in.gain; $("gainvalue").textContent = tree.in.gain; }
  if (tree.settings && tree.settings.r128 && tree.settings.r128.on !== undefined) $("r128").checked = !!tree.settings.r128.on;
}

async function refreshPresetList() {
  const answer = await jsonRequest({ preset: { list: null } });
  const list = $("presetlist");
  // The user's choice stays chosen while the list is renewed around it.
  const chosen = list.value;
  list.replaceChildren();
  for (const name of answer.preset.list) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name;
    list.appendChild(option);
  }
  if (answer.preset.list.includes(chosen)) list.value = chosen;
  // The store holds more presets than one list may carry.
  $("presetmore").textContent = answer.preset.more ? "(not all presets are listed)" : "";
}

function changedLeaves(before, after) {
  if (after === null || typeof after !== "object") return before === after ? undefined : after;
  const changes = {};
  let any = false;
  for (const key of Object.keys(after)) {
    const change = changedLeaves(before !== null && typeof before === "object" ? before[key] : undefined, after[key]);
    if (change !== undefined) { changes[key] = change; any = true; }
  }
  return any ? changes : undefined;
}

async function refreshAll() {
  try {
    const answer = await jsonRequest({ get: null });
    lastTree = answer.get;
    showConfig(answer.get);
    await refreshPresetList();
    showError(null);
  } catch (error) { showError(error); }
}

// Every page asks for the whole tree: the server's change tracking belongs to
// one JSON client, which all pages of a server (and a relay) share, so a
// change taken by one page would never reach the others.
async function pollChanges() {
  if (polling) return;
  polling = true;
  try {
    const answer = await jsonRequest({ get: null });
    const changes = changedLeaves(lastTree, answer.get);
    lastTree = answer.get;
    showConfig(changes);
    // A preset saved on another page becomes the current one: list it here too.
    if (changes && changes.presetinfo && changes.presetinfo.name !== undefined) await refreshPresetList();
    showError(null);
  } catch (error) {
    showError(error);
  } finally {
    polling = false;
  }
}

async function act(request, afterwards) {
  try {
    const answer = await jsonRequest(request);
    if (answer.set) showConfig(answer.set);
    if (afterwards) await afterwards();
    showError(null);
  } catch (error) {
    // The control shows what the user asked for, which may not have been
    // taken: the next poll shows the whole state again.
    lastTree = null;
    showError(error);
  }
}

$("gain").addEventListener("input", () => { $("gainvalue").textContent = $("gain").value; });
$("gain").addEventListener("change", () => act({ set: { in: { gain: Number($("gain").value) } } }));
$("r128").addEventListener("change", () => act({ set: { settings: { r128: { on: $("r128").checked } } } }));
$("loadpreset").addEventListener("click", () => act({ preset: { load: $("presetlist").value } }, refreshAll));
$("savepreset").addEventListener("click", () => {
  const name = $("saveas").value.trim();
  if (name) act({ preset: { save: name } }, refreshAll);
});

refreshAll();
setInterval(pollChanges, 2000);
</script>
</body>
</html>
)HTML";

}  // namespace

// The view points at a string literal, so it stays valid while the library is loaded, and the
// caller copies the text if it needs its own. Two rules hold for edits to the page: it must not
// contain the raw string's closing sequence, and it must hold no NUL character, since the view's
// length is counted up to the first one. As an example of a poll, when lastTree has gain -6 and
// r128 on, and the answer has gain -3 and r128 on, changedLeaves returns {in: {gain: -3}} and
// showConfig leaves the checkbox alone.
std::string_view webPageHtml() { return kPage; }

}  // namespace vornix::stub
