"use strict";

// The setup window's page. Every rule that matters lives in the program; the page only
// shows the state it is given, checks what the seller types into the manual-print field
// and sends the seller's choices back. Nothing is kept in browser storage.
(() => {
  const P21_WIDTH_IN = 40 / 25.4;
  const P21_HEIGHT_IN = 14 / 25.4;
  // A letter, an optional "#", then up to twelve digits, with white space allowed around
  // each part: what sellers actually type while reading codes off a live show.
  const MANUAL_CODE = /^\s*([A-Za-z])\s*#?\s*([0-9]{1,12})\s*$/;
  // The code the preview shows while the manual-print field holds none: the test label's.
  const PREVIEW_FALLBACK_CODE = "A1";
  // The preview follows the fields, but not every keystroke: typing "101.5" asks once.
  const PREVIEW_DELAY_MS = 250;
  // How often the page asks whether another process (the browser's host) changed the jobs,
  // while the window is shown; a hidden window asks nothing.
  const JOBS_CHECK_MS = 1000;
  // The printer's health is asked every this many job checks.
  const HEALTH_EVERY_CHECKS = 2;

  const TEXT = {
    refreshing: "Refreshing printers...",
    saved: "Setup saved locally.",
    testSubmitted: "Test label submitted: ",
    diagnosticsExported: "Diagnostics exported to ",
    noPrinters: "No system printers found",
    defaultSuffix: " (default)",
    ready: "Ready",
    setupNeeded: "Setup needed",
    noMessage: "—",
    manualRefused: "请输入字母＋1–12 位数字，例如 F24 或 I1。",
    manualPrinting: "正在打印 ",
    manualPrintingEnd: "…",
    manualSubmitted: " 已提交，1 张。",
    manualFailed: "打印失败：",
    manualFailedNoMessage: "请检查打印机",
    manualUnconfirmed: "打印状态未确认：",
    manualUnconfirmedEnd: "。请先检查出纸，避免重复打印。",
  };

  const $ = (id) => document.getElementById(id);

  let currentSettings = null;
  let logoData = null;
  // The store's version as last seen by the job check, and the jobs the table shows.
  let jobsVersion = "";
  let shownJobs = null;
  let shownJobList = [];
  // Counts the redraws of the table from the program's whole state, so that a job check
  // answered from before one is not drawn over it.
  let jobsEpoch = 0;
  // Whether automatic printing is paused in the stored profile, as last heard.
  let autoPaused = false;
  let previewTimer = 0;
  // Counts the changes the preview has been asked to follow.
  let previewWanted = 0;
  // How the label in the form comes out on the chosen printer, beside the size and on the
  // preview.
  const fit = window.PelloraFit.create({ invoke, errorText, query: fitQuery, element: $ });

  // The one way into the program: a command name and an arguments object, answered by a
  // promise that resolves with the command's JSON result or rejects with a text.
  function invoke(name, args) {
    const shell = window.__PELLORA__;
    if (!shell || typeof shell.invoke !== "function") {
      return Promise.reject("The setup window cannot reach Pellora.");
    }
    return shell.invoke(name, args);
  }

  // Rejections from the program are texts and are shown unchanged; anything else that
  // went wrong inside the page is shown in its usual text form.
  function errorText(error) {
    return typeof error === "string" ? error : String(error);
  }

  // Runs `task` now, or once more as soon as the run under way has ended: never two runs at
  // a time, and a request made during a run is not lost.
  function oneAtATime(task) {
    let running = false;
    let again = false;
    const run = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      try {
        await task();
      } finally {
        running = false;
        if (again) {
          again = false;
          run();
        }
      }
    };
    return run;
  }

  function status(message, isError = false) {
    const line = $("status");
    line.textContent = message;
    line.className = isError ? "error" : "";
  }

  async function load() {
    let state;
    try {
      state = await invoke("get_app_state", {});
    } catch (error) {
      status(errorText(error), true);
      return;
    }
    render(state);
  }

  function render(state) {
    const settings = state.settings;
    currentSettings = settings;
    logoData = settings.logoData ?? null;

    renderPrinters(state.printers, settings.printerName);

    $("paper").value = paperValue(settings);
    $("dpi").value = String(settings.dpi);
    $("scale").value = String(settings.scalePercent);
    $("offsetX").value = String(settings.offsetXMm);
    $("offsetY").value = String(settings.offsetYMm);
    syncPrinterFields();

    const ready = typeof settings.printerName === "string" && settings.printerName !== "";
    const badge = $("readyBadge");
    badge.textContent = ready ? TEXT.ready : TEXT.setupNeeded;
    badge.className = ready ? "badge ready" : "badge";

    showLogo(logoData, state.logoNote);
    autoPaused = settings.paused === true;
    // The state's rows are the store's alone: each keeps the print system's word it had, and
    // the job check fetches every row's word afresh at once.
    renderJobs(state.recentJobs.map(withKnownWord));
    jobsEpoch += 1;
    jobsVersion = "";
    checkJobs();
    previewSoon();
    checkHealth();
    refreshFit();
  }

  // A row of the store with the print system's last word on it, when the table showed one for
  // the same label.
  function withKnownWord(job) {
    const shown = shownJobList.find((row) => row.jobId === job.jobId);
    const same = shown && shown.spoolReference === job.spoolReference;
    return { ...job, spooler: same ? (shown.spooler ?? null) : null };
  }

  function renderPrinters(printers, selectedName) {
    const entries = printers.map((printer) => {
      const text = printer.displayName + (printer.isDefault ? TEXT.defaultSuffix : "");
      const selected = printer.name === selectedName;
      return new Option(text, printer.name, selected, selected);
    });
    if (entries.length === 0) {
      entries.push(new Option(TEXT.noPrinters, ""));
    }
    $("printer").replaceChildren(...entries);
  }

  // The preview always shows the logo that the next save would store, so a chosen logo
  // that a reload dropped does not linger on screen as if it were still set. A stored logo
  // the program could not draw for the page comes with a note instead of a picture.
  function showLogo(dataUrl, note) {
    const preview = $("logoPreview");
    $("logoNote").textContent = note ?? "";
    if (dataUrl && !note) {
      preview.src = dataUrl;
      preview.hidden = false;
    } else {
      preview.hidden = true;
      preview.removeAttribute("src");
    }
  }

  // Rows are kept per job and only their changed cells rewritten, so a check that finds news
  // never takes the keyboard focus from a row's button or the seller's place in the table.
  function renderJobs(jobs) {
    const body = $("jobs");
    const existing = new Map([...body.rows].map((row) => [row.dataset.jobId, row]));
    const rows = jobs.map((job) => {
      const row = existing.get(job.jobId) ?? newJobRow(job.jobId);
      existing.delete(job.jobId);
      const message = job.error || job.spoolReference || TEXT.noMessage;
      const cells = [job.code, job.status, localDateTime(job.updatedAt), message];
      cells.forEach((text, i) => setText(row.cells[i], text));
      printerStatus.showOutcome(row.cells[4], job);
      printerStatus.showRowAction(row.cells[5], job);
      return row;
    });
    for (const gone of existing.values()) gone.remove();
    rows.forEach((row, i) => {
      if (body.rows[i] !== row) body.insertBefore(row, body.rows[i] ?? null);
    });
    shownJobs = JSON.stringify(jobs);
    shownJobList = jobs;
  }

  function newJobRow(jobId) {
    const row = document.createElement("tr");
    row.dataset.jobId = jobId;
    for (const kind of ["code", "state", "updated", "message", "outcome", "action"]) {
      const cell = document.createElement("td");
      cell.className = kind;
      row.append(cell);
    }
    return row;
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  // While the window is open the browser's host prints in other processes; the program says
  // cheaply whether anything changed, and only the table follows (fields being edited, the
  // status lines and the scroll position stay as they are).
  const checkJobs = oneAtATime(async () => {
    const epoch = jobsEpoch;
    let update;
    try {
      update = await invoke("recent_jobs", { since: jobsVersion });
    } catch {
      // A check that failed changes nothing on screen; the next one asks again.
      return;
    }
    if (epoch !== jobsEpoch) {
      // The table was redrawn meanwhile and asked for a check of its own, which follows.
      return;
    }
    if (update.recentJobs && JSON.stringify(update.recentJobs) !== shownJobs) {
      renderJobs(update.recentJobs);
    }
    jobsVersion = update.version;
    if (update.paused !== autoPaused) {
      autoPaused = update.paused === true;
      printerStatus.showPaused();
    }
  });

  // The printer's health and each label's fate (printer_status.js, loaded before this file).
  const printerStatus = window.pelloraPrinterStatus({
    $,
    invoke,
    errorText,
    oneAtATime,
    status,
    setText,
    localDateTime: (timestamp) => localDateTime(timestamp),
    settings: () => currentSettings,
    jobs: () => shownJobList,
    paused: () => autoPaused,
    defaultSuffix: TEXT.defaultSuffix,
    noMessage: TEXT.noMessage,
    noPrinterMessage: TEXT.manualFailedNoMessage,
    afterAction: () => checkJobs(),
  });
  const checkHealth = printerStatus.checkHealth;
  // The fit line follows the queue as well as the form: asked again with each health round.
  const refreshFit = oneAtATime(() => fit.soon());

  // --- Following the jobs and the printer while the window is shown ----------------------

  let followTimer = 0;
  let checksDone = 0;

  function followWhileShown() {
    if (document.hidden) {
      clearInterval(followTimer);
      followTimer = 0;
      return;
    }
    if (followTimer) return;
    checkJobs();
    checkHealth();
    if (currentSettings) refreshFit();
    followTimer = setInterval(() => {
      checkJobs();
      checksDone += 1;
      if (checksDone % HEALTH_EVERY_CHECKS === 0) {
        checkHealth();
        if (currentSettings) refreshFit();
      }
    }, JOBS_CHECK_MS);
  }

  // Stored times carry up to nine fraction digits; the date parser is only required to
  // understand three, so the rest is cut before parsing.
  function localDateTime(timestamp) {
    const text = String(timestamp ?? "");
    const date = new Date(text.replace(/(\.\d{3})\d+/, "$1"));
    return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
  }

  function paperValue(settings) {
    if (
      Math.abs(settings.paperWidthIn - P21_WIDTH_IN) < 0.001 &&
      Math.abs(settings.paperHeightIn - P21_HEIGHT_IN) < 0.001
    ) {
      return "p21";
    }
    return `${settings.paperWidthIn}x${settings.paperHeightIn}`;
  }

  function isP21Selected() {
    return $("printer").value.startsWith("p21:");
  }

  // A P21 takes only its own 40 × 14 mm labels at 203 dpi, so those two fields follow the
  // printer while it is selected.
  function syncPrinterFields() {
    const locked = isP21Selected();
    if (locked) {
      $("paper").value = "p21";
      $("dpi").value = "203";
    }
    $("paper").disabled = locked;
    $("dpi").disabled = locked;
  }

  function numberField(id) {
    return Number($(id).value);
  }

  function collectSettings() {
    const paper = $("paper").value;
    let width;
    let height;
    if (paper === "p21") {
      width = P21_WIDTH_IN;
      height = P21_HEIGHT_IN;
    } else {
      [width, height] = paper.split("x").map(Number);
    }
    return {
      ...currentSettings,
      printerName: $("printer").value || null,
      paperWidthIn: width,
      paperHeightIn: height,
      dpi: Number($("dpi").value),
      offsetXMm: numberField("offsetX"),
      offsetYMm: numberField("offsetY"),
      scalePercent: numberField("scale"),
      logoData: logoData ?? null,
    };
  }

  // The manual-print field's code after the usual clean-up (f #024 becomes F024), or null.
  function typedCode(text) {
    const match = MANUAL_CODE.exec(text);
    return match ? match[1].toUpperCase() + match[2] : null;
  }

  function previewSoon() {
    previewWanted += 1;
    clearTimeout(previewTimer);
    previewTimer = setTimeout(drawPreview, PREVIEW_DELAY_MS);
  }

  // The label as the program would print it from what the fields hold now, saved or not. A
  // value the program refuses keeps the last good picture, dimmed, with the reason beside it.
  const drawPreview = oneAtATime(async () => {
    if (!currentSettings) {
      return;
    }
    const asked = previewWanted;
    const code = typedCode($("manualCode").value) ?? PREVIEW_FALLBACK_CODE;
    let picture = null;
    let problem = "";
    try {
      picture = await invoke("preview_label", { settings: collectSettings(), code });
    } catch (error) {
      problem = errorText(error);
    }
    if (asked !== previewWanted) {
      // The fields changed meanwhile; the preview of the newer values is on its way.
      return;
    }
    const image = $("labelPreview");
    if (picture !== null) {
      image.src = picture;
      image.hidden = false;
      $("previewFrame").hidden = false;
    }
    image.classList.toggle("stale", picture === null);
    $("previewNote").textContent = problem;
  });

  // The printer and label the fit check asks about (fit.js), from the form as it stands; none
  // while no printer is chosen.
  function fitQuery() {
    const settings = collectSettings();
    if (!settings.printerName) {
      return null;
    }
    return {
      printerName: settings.printerName,
      paperWidthIn: settings.paperWidthIn,
      paperHeightIn: settings.paperHeightIn,
      dpi: settings.dpi,
    };
  }

  // A chosen or dropped logo, reduced to what a label shows (logo.js, loaded before this file);
  // kept until the next save.
  async function chooseLogo(file) {
    if (!file) {
      return;
    }
    try {
      logoData = await window.PelloraLogo.reduce(file);
      showLogo(logoData);
      previewSoon();
    } catch (error) {
      status(errorText(error), true);
    }
  }

  function saveSettings() {
    return invoke("save_settings", { settings: collectSettings() });
  }

  async function onSave() {
    try {
      render(await saveSettings());
      status(TEXT.saved);
    } catch (error) {
      status(errorText(error), true);
    }
  }

  // The test label prints what is on screen, so the setup is saved first; a refused save
  // prints nothing.
  async function onTest() {
    try {
      render(await saveSettings());
      const result = await invoke("print_test_label", {});
      // The printer's own word on the label just sent, before anyone walks to it.
      status(TEXT.testSubmitted + result);
      // The printer's own word on the label just sent, under the status line.
      await fit.afterTestPrint();
    } catch (error) {
      status(errorText(error), true);
      return;
    }
    await load();
  }

  async function onDiagnostics() {
    try {
      const path = await invoke("export_diagnostics", {});
      status(TEXT.diagnosticsExported + path);
    } catch (error) {
      status(errorText(error), true);
    }
  }

  async function onRefresh() {
    status(TEXT.refreshing);
    await load();
  }

  function newRequestId() {
    if (typeof crypto.randomUUID === "function") {
      return crypto.randomUUID();
    }
    // Pages outside a secure context have no randomUUID; build the same version 4 form.
    const bytes = crypto.getRandomValues(new Uint8Array(16));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  // A manual print is answered only after the printer took the label (or refused it), so
  // the button stays disabled meanwhile: a second press must not print a second label.
  async function onManualPrint(event) {
    event.preventDefault();
    const button = $("manualPrint");
    if (button.disabled) {
      return;
    }
    const field = $("manualCode");
    const line = $("manualStatus");
    const code = typedCode(field.value);
    if (code === null) {
      line.textContent = TEXT.manualRefused;
      return;
    }
    field.value = code;
    button.disabled = true;
    line.textContent = TEXT.manualPrinting + code + TEXT.manualPrintingEnd;
    try {
      let response;
      try {
        response = await invoke("print_manual_label", { code, requestId: newRequestId() });
      } catch (error) {
        line.textContent = TEXT.manualUnconfirmed + errorText(error) + TEXT.manualUnconfirmedEnd;
        return;
      }
      line.textContent = response.ok
        ? code + TEXT.manualSubmitted
        : TEXT.manualFailed + (response.message || TEXT.manualFailedNoMessage);
      await load();
    } finally {
      button.disabled = false;
    }
  }

  // Dropping a file anywhere else would make the window navigate away to the file.
  function onDragOver(event) {
    event.preventDefault();
    if (event.dataTransfer) {
      event.dataTransfer.dropEffect = event.target.closest?.("#logoDrop") ? "copy" : "none";
    }
  }

  function onDrop(event) {
    event.preventDefault();
    if (event.target.closest?.("#logoDrop") && event.dataTransfer?.files.length) {
      chooseLogo(event.dataTransfer.files[0]);
    }
  }

  $("manualPrintForm").addEventListener("submit", onManualPrint);
  $("printer").addEventListener("change", syncPrinterFields);
  $("refresh").addEventListener("click", onRefresh);
  $("save").addEventListener("click", onSave);
  $("test").addEventListener("click", onTest);
  $("diagnostics").addEventListener("click", onDiagnostics);
  $("logo").addEventListener("change", (event) => {
    const input = event.target;
    const file = input.files && input.files[0];
    // Cleared so that choosing the same file again (after a reload dropped it) still counts.
    chooseLogo(file).finally(() => {
      input.value = "";
    });
  });
  document.addEventListener("dragover", onDragOver);
  document.addEventListener("drop", onDrop);
  for (const id of ["printer", "paper", "dpi"]) {
    $(id).addEventListener("change", previewSoon);
    $(id).addEventListener("change", fit.changed);
  }
  for (const id of ["scale", "offsetX", "offsetY", "manualCode"]) {
    $(id).addEventListener("input", previewSoon);
  }
  $("printer").addEventListener("change", () => checkHealth());
  printerStatus.listen();
  // The checks run only while the window is shown: a hidden window asks the program nothing,
  // and one shown again catches up at once.
  document.addEventListener("visibilitychange", followWhileShown);
  followWhileShown();

  load();
})();
