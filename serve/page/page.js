// The page of subject-serve: sends each photo to POST /v1/cut on this same service and
// shows the cut-out beside it. Nothing is loaded from anywhere else.
"use strict";

const TOKEN_KEY = "subject-serve-token";
const AT_ONCE = 2;  // photos sent at the same time; the rest wait here, not on the server
const waiting = [];
let running = 0;

const $ = (selector, root = document) => root.querySelector(selector);

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

function showTokenBox(focus) {
  $("#token-box").hidden = false;
  if (focus) $("#token").focus();
}

function addFiles(files) {
  for (const file of files) {
    const card = $("#card").content.firstElementChild.cloneNode(true);
    $(".name", card).textContent = file.name;
    const original = $(".original", card);
    original.onerror = () => { $(".original-figure", card).hidden = true; };
    original.src = URL.createObjectURL(file);
    original.alt = "Original: " + file.name;
    $(".cutout", card).setAttribute("aria-label", "Cut-out of " + file.name);
    $(".status", card).textContent = "Waiting…";
    card.dataset.state = "waiting";
    $("#results").prepend(card);
    waiting.push({ file, card, tries: 0 });
  }
  pump();
}

function pump() {
  while (running < AT_ONCE && waiting.length > 0) {
    running++;
    send(waiting.shift());
  }
}

function finish(job) {
  running--;
  pump();
}

function fail(job, message) {
  const { card } = job;
  card.dataset.state = "error";
  $(".progress", card).hidden = true;
  $(".status", card).textContent = "";
  const error = $(".error", card);
  error.textContent = message;
  error.hidden = false;
  finish(job);
}

async function errorMessage(xhr) {
  try {
    const body = JSON.parse(await xhr.response.text());
    if (body && typeof body.error === "string") return body.error;
  } catch (e) {
    // not JSON: fall through
  }
  return "The service answered " + xhr.status + " " + xhr.statusText + ".";
}

function send(job) {
  const { file, card } = job;
  const progress = $(".progress", card);
  const status = $(".status", card);
  card.dataset.state = "sending";
  progress.hidden = false;
  progress.value = 0;
  status.textContent = "Sending…";

  const xhr = new XMLHttpRequest();
  xhr.open("POST", "/v1/cut");
  xhr.responseType = "blob";
  if (token()) xhr.setRequestHeader("Authorization", "Bearer " + token());
  xhr.upload.onprogress = (event) => {
    if (event.lengthComputable) progress.value = event.loaded / event.total;
  };
  xhr.upload.onload = () => {
    progress.removeAttribute("value");  // indeterminate while the worker runs
    status.textContent = "Cutting out…";
  };
  xhr.onerror = () => fail(job, "The service could not be reached.");
  xhr.onload = async () => {
    if (xhr.status === 200) {
      show(job, xhr.response);
      return;
    }
    const message = await errorMessage(xhr);
    if (xhr.status === 503 && job.tries < 5) {
      job.tries++;
      const seconds = parseInt(xhr.getResponseHeader("Retry-After") || "2", 10) || 2;
      status.textContent = message + " Trying again in " + seconds + " s…";
      running--;
      setTimeout(() => { running++; send(job); }, seconds * 1000);
      return;
    }
    if (xhr.status === 401) showTokenBox(true);
    fail(job, message);
  };
  xhr.send(file);
}

async function show(job, blob) {
  const { file, card } = job;
  try {
    const bitmap = await createImageBitmap(blob);
    const canvas = $(".cutout", card);
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext("2d").drawImage(bitmap, 0, 0);
    bitmap.close();
    $(".cutout-figure", card).hidden = false;
    const link = $(".download", card);
    link.href = URL.createObjectURL(blob);
    link.download = file.name.replace(/\.[^.]*$/, "") + "-cutout.png";
    link.textContent = "Download " + link.download;
    link.hidden = false;
    $(".progress", card).hidden = true;
    $(".status", card).textContent = "Done: " + canvas.width + " × " + canvas.height + " pixels.";
    card.dataset.state = "done";
    $("#actions").hidden = false;
    finish(job);
  } catch (e) {
    fail(job, "The cut-out could not be shown: " + e.message);
  }
}

function downloadAll() {
  // One download after another (no zip): browsers may ask once to allow several.
  const links = Array.from(document.querySelectorAll(".download:not([hidden])"));
  links.forEach((link, i) => setTimeout(() => link.click(), i * 400));
}

document.addEventListener("DOMContentLoaded", () => {
  const input = $("#files");
  input.addEventListener("change", () => {
    addFiles(Array.from(input.files));
    input.value = "";
  });
  const drop = $("#drop");
  for (const name of ["dragenter", "dragover"]) {
    document.addEventListener(name, (event) => {
      event.preventDefault();
      drop.classList.add("over");
    });
  }
  for (const name of ["dragleave", "drop"]) {
    document.addEventListener(name, (event) => {
      event.preventDefault();
      if (name === "drop" || event.target === document.documentElement) {
        drop.classList.remove("over");
      }
    });
  }
  document.addEventListener("drop", (event) => {
    if (event.dataTransfer && event.dataTransfer.files.length > 0) {
      addFiles(Array.from(event.dataTransfer.files));
    }
  });
  $("#token-save").addEventListener("click", () => {
    sessionStorage.setItem(TOKEN_KEY, $("#token").value.trim());
    $("#token-box").hidden = true;
    input.focus();
  });
  $("#token").addEventListener("keydown", (event) => {
    if (event.key === "Enter") $("#token-save").click();
  });
  $("#download-all").addEventListener("click", downloadAll);
});
