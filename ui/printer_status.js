"use strict";

// The setup page's view of what the print system says after lp answered: the saved printer's
// health above the job list (where the extension's labels go), the health of a printer chosen in
// the form but not saved yet beside the printer list, and, for each job that went to CUPS, what
// became of its label.
// Plain words for the seller; the IPP keywords they come from are in each tooltip (title).
// Also what the seller can do about it: cancel our labels waiting in the saved queue and print
// a row again, both asked first. app.js builds it once, handing in its own helpers (`page`),
// and calls checkHealth, showOutcome, showRowAction and showPaused; nothing here polls on its
// own.
window.pelloraPrinterStatus = (page) => {
  const PRINT_AGAIN = "Print again";

  // printer-state-reasons keywords without their -error/-warning/-report suffix, most telling
  // first: a printer out of labels has usually been paused by the scheduler as well.
  const REASON_WORDS = [
    // keyword, as the health line says it, as a waiting row says it
    ["media-empty", "Out of labels", "out of labels"],
    ["media-needed", "Out of labels", "out of labels"],
    ["media-jam", "Labels jammed", "labels jammed"],
    ["door-open", "Cover open", "printer cover open"],
    ["cover-open", "Cover open", "printer cover open"],
    ["interlock-open", "Cover open", "printer cover open"],
    ["offline", "Offline", "printer offline"],
    ["shutdown", "Switched off", "printer switched off"],
    ["connecting-to-device", "Cannot reach the printer", "cannot reach the printer"],
    ["marker-supply-empty", "Out of ribbon or ink", "out of ribbon or ink"],
    ["toner-empty", "Out of ribbon or ink", "out of ribbon or ink"],
    ["spool-area-full", "Print queue full", "print queue full"],
    ["paused", "Paused", "printer paused"],
  ];

  // Why a pending job waits, from its job-state-reasons, when its queue's health does not say.
  const WAIT_WORDS = [
    ["printer-stopped", "printer stopped"],
    ["printer-stopped-partly", "printer stopped"],
    ["resources-are-not-ready", "the printer is not ready"],
    ["job-hold-until-specified", "held until released"],
    ["job-incoming", "still arriving"],
    ["job-queued", "in line"],
  ];

  // A job's state keyword -> what became of the label.
  const JOB_WORDS = {
    pending: "waiting",
    "pending-held": "held",
    processing: "printing",
    "processing-stopped": "stopped",
    canceled: "cancelled",
    aborted: "aborted",
    completed: "printed",
    // The print system no longer knows the job (its queue deleted, its scheduler reset, or the
    // number now someone else's): nothing more will be heard of it.
    forgotten: "unknown — the print system no longer has this label; check the printer",
  };

  const FINAL_JOB_STATES = new Set(["completed", "canceled", "aborted", "forgotten"]);
  const GONE_WORDS = "no longer exists in the print system";
  // What the program says when the print server wants a password it is never given.
  const PASSWORD_MESSAGE = "the print server asks for a password";
  const PAUSED_WORDS = "Automatic printing is paused";

  // The most telling reason's entry of REASON_WORDS; warnings (media-low-warning) are no
  // trouble and say nothing here.
  function mainReason(reasons) {
    let best = REASON_WORDS.length;
    for (const reason of reasons ?? []) {
      if (reason.endsWith("-warning")) continue;
      const base = reason.replace(/-(error|report)$/, "");
      const at = REASON_WORDS.findIndex(([keyword]) => keyword === base);
      if (at >= 0 && at < best) best = at;
    }
    return REASON_WORDS[best] ?? null;
  }

  function reasonWords(reasons) {
    return mainReason(reasons)?.[1] ?? "";
  }

  function labelCount(n) {
    return n === 1 ? "1 label" : `${n} labels`;
  }

  // The health line: { text, level } with level "ok", "busy", "warn" or "bad".
  function healthWords(status) {
    let words;
    let level = "bad";
    const reason = reasonWords(status.reasons);
    if (status.state === "gone") {
      // Said after the printer's name: "Office no longer exists in the print system".
      return { text: GONE_WORDS, level };
    }
    if (status.state === "refused") {
      // The queue itself is well; it takes no label from this computer's account, so every
      // label sent is refused until the print server lets the account print there.
      words =
        status.message === PASSWORD_MESSAGE
          ? "asks for a password — labels are refused"
          : "does not allow this computer's account — labels are refused";
      level = "warn";
    } else if (status.state === "unreachable") {
      // A print server that wants a password answers; it is no silence.
      words = status.message === PASSWORD_MESSAGE ? PASSWORD_MESSAGE : "Not answering";
    } else if (status.state === "stopped") {
      words = reason || (status.message ? `Stopped: ${status.message}` : "Stopped");
    } else if (reason) {
      words = reason;
    } else if (status.accepting && status.state === "processing") {
      // While it prints, the scheduler's message is the news (a shared printer that is off
      // says so only there), and labels queueing up behind it are worth a glance.
      words = status.message ? `Printing: ${status.message.replace(/\.$/, "")}` : "Printing";
      level = status.waiting > 0 ? "busy" : "ok";
    } else if (status.accepting) {
      words = "Ready";
      level = "ok";
    }
    if (status.state !== "unreachable" && !status.accepting) {
      words = words ? `${words}, not accepting labels` : "Not accepting labels";
    }
    if (status.printer.startsWith("p21:")) {
      words = p21Words(words, status.message);
    }
    if (status.waiting > 0) {
      words += ` — ${labelCount(status.waiting)} waiting`;
    }
    return { text: words, level };
  }

  // A P21 is asked nothing between labels: what it said last time, and when. Until it has said
  // anything, the program's note says so.
  function p21Words(words, message) {
    const at = /\d{4}-\d\d-\d\dT[\d:.]+(Z|[+-]\d\d:\d\d)/.exec(message ?? "");
    if (at) return `${words} (as of ${page.localDateTime(at[0])})`;
    return message || words;
  }

  function healthKeywords(status) {
    return [
      `printer-state: ${status.state}`,
      `printer-state-reasons: ${status.reasons.length ? status.reasons.join(", ") : "none"}`,
      `printer-is-accepting-jobs: ${status.accepting}`,
      ...(status.message ? [`printer-state-message: ${status.message}`] : []),
    ].join("\n");
  }

  // The saved printer's health as last shown; null while none is.
  let shownHealth = null;

  // How the printer list names `name`, without its "(default)"; the queue's own name when the
  // list does not hold it (a saved queue that no longer exists).
  function printerText(name) {
    const option = [...page.$("printer").options].find((o) => o.value === name);
    return option ? option.textContent.replace(page.defaultSuffix, "") : name;
  }

  // The saved printer's health line. `answer` is the printer_status result, or `problem` the
  // rejection text; neither while no printer is saved.
  function renderHealth(saved, answer, problem) {
    const box = page.$("health");
    if (answer === null && problem === null) {
      box.hidden = true;
      shownHealth = null;
      return;
    }
    const { text, level } = answer ? healthWords(answer) : { text: problem, level: "bad" };
    page.setText(page.$("healthPrinter"), printerText(saved));
    const line = page.$("healthText");
    page.setText(line, text);
    const tip = answer ? healthKeywords(answer) : "";
    if (line.title !== tip) line.title = tip;
    const className = `health ${level}`;
    if (box.className !== className) box.className = className;
    box.hidden = false;
    page.$("cancelWaiting").hidden = !(
      answer &&
      answer.waiting > 0 &&
      answer.state !== "gone" &&
      !saved.startsWith("p21:")
    );
    shownHealth = answer;
    showPaused();
    // A waiting row says why from its queue's health.
    for (const job of page.jobs()) {
      const row = [...page.$("jobs").rows].find((r) => r.dataset.jobId === job.jobId);
      if (row) showOutcome(row.cells[4], job);
    }
  }

  // Under the health line while automatic printing is paused: the badge says only whether the
  // setup is complete, and a seller whose labels stopped coming needs the reason.
  function showPaused() {
    const line = page.$("healthPaused");
    const paused = page.paused();
    page.setText(line, paused ? PAUSED_WORDS : "");
    if (line.hidden === paused) line.hidden = !paused;
  }

  // Beside the printer list: the health of a printer chosen in the form and not saved yet.
  function renderChoice(chosen, saved, answer, problem) {
    const line = page.$("choiceHealth");
    if (answer === null && problem === null) {
      line.hidden = true;
      page.setText(line, "");
      return;
    }
    let { text, level } = answer ? healthWords(answer) : { text: problem, level: "bad" };
    if (answer?.state === "gone") text = `${printerText(chosen)} ${text}`;
    const until = saved ? `; labels go to ${printerText(saved)} until it is saved` : "";
    page.setText(line, `${text} — not saved yet${until}.`);
    line.title = answer ? healthKeywords(answer) : "";
    const className = `choice-health ${level}`;
    if (line.className !== className) line.className = className;
    line.hidden = false;
  }

  async function askStatus(args) {
    try {
      return { answer: await page.invoke("printer_status", args), problem: null };
    } catch (error) {
      return { answer: null, problem: page.errorText(error) };
    }
  }

  // One round of the printers' health: the saved printer's (the show's: where the extension's
  // labels go) for the line above the jobs, and the form's choice beside the printer list while
  // it differs from the saved one.
  const checkHealth = page.oneAtATime(async () => {
    const list = page.$("printer");
    const settings = page.settings();
    if (!settings) return;
    const saved = settings.printerName || "";
    const chosen = list.value;
    const [savedHealth, chosenHealth] = await Promise.all([
      saved ? askStatus({}) : { answer: null, problem: null },
      chosen && chosen !== saved
        ? askStatus({ printerName: chosen })
        : { answer: null, problem: null },
    ]);
    if ((page.settings()?.printerName || "") === saved) {
      renderHealth(saved, savedHealth.answer, savedHealth.problem);
    }
    // A choice changed meanwhile is checked by the round that follows.
    if (list.value === chosen) {
      renderChoice(chosen, saved, chosenHealth.answer, chosenHealth.problem);
    }
  });

  // lp's answer names the queue: "request id is Office-12 (1 file(s))".
  function queueOf(job) {
    return /^request id is (.+)-\d+ /.exec(job.spoolReference ?? "")?.[1] ?? null;
  }

  // What stops the queue a job is in, as a row says it; "" when nothing is known to.
  function queueTrouble(job) {
    const queue = shownHealth && shownHealth.printer === queueOf(job) ? shownHealth : null;
    if (!queue) return "";
    if (queue.state === "unreachable") return "the print system is not answering";
    const reason = mainReason(queue.reasons)?.[2];
    if (reason) return reason;
    return queue.state === "stopped" ? "printer stopped" : "";
  }

  function jobOutcome(job) {
    const { state, reasons = [], sheets = 0, message = "" } = job.spooler;
    const words = JOB_WORDS[state] ?? state;
    const because = (why) => (why ? `${words} — ${why}` : words);
    switch (state) {
      case "completed":
        return sheets > 1 ? `printed on ${labelCount(sheets)}` : words;
      case "pending":
        // The queue's own trouble says more than the job's "printer-stopped".
        return because(
          queueTrouble(job) || WAIT_WORDS.find(([keyword]) => reasons.includes(keyword))?.[1],
        );
      case "processing":
        return because(queueTrouble(job) || message.replace(/\.$/, ""));
      case "processing-stopped":
        return because(message || queueTrouble(job));
      case "canceled":
      case "aborted":
        return because(message);
      default:
        return words;
    }
  }

  function showOutcome(cell, job) {
    const spooler = job.spooler;
    if (!spooler) {
      page.setText(cell, page.noMessage);
      cell.removeAttribute("title");
      cell.className = "outcome";
      return;
    }
    page.setText(cell, jobOutcome(job));
    const tip = [
      `job-state: ${spooler.state}`,
      `job-state-reasons: ${spooler.reasons?.length ? spooler.reasons.join(", ") : "none"}`,
      `job-media-sheets-completed: ${spooler.sheets ?? 0}`,
      ...(spooler.message ? [`job-printer-state-message: ${spooler.message}`] : []),
    ].join("\n");
    if (cell.title !== tip) cell.title = tip;
    const settled = FINAL_JOB_STATES.has(spooler.state);
    const bad = ["canceled", "aborted", "processing-stopped", "pending-held", "forgotten"].includes(
      spooler.state,
    );
    const className = `outcome ${bad ? "bad" : settled ? "ok" : "open"}`;
    if (cell.className !== className) cell.className = className;
  }

  // A row can be printed again once its first print has ended one way or another.
  function showRowAction(cell, job) {
    const wanted = job.status !== "queued" && job.status !== "submitting";
    let button = cell.querySelector("button");
    if (!wanted) {
      button?.remove();
      return;
    }
    if (!button) {
      button = document.createElement("button");
      button.type = "button";
      button.className = "link";
      button.textContent = PRINT_AGAIN;
      cell.append(button);
    }
    button.dataset.jobId = job.jobId;
    button.dataset.code = job.code;
  }

  // Acting on it: cancel our waiting labels, print a row again, both asked first.

  // The action the confirmation bar asks about, or null.
  let confirming = null;

  function askFirst(action, question, yes) {
    confirming = action;
    page.setText(page.$("confirmText"), question);
    page.setText(page.$("confirmYes"), yes);
    page.$("confirmYes").disabled = false;
    page.$("confirm").hidden = false;
    page.$("confirmYes").focus();
  }

  function closeConfirm() {
    confirming = null;
    page.$("confirm").hidden = true;
  }

  function askToCancelWaiting() {
    const waiting = shownHealth?.waiting ?? 0;
    const printer = page.$("healthPrinter").textContent;
    askFirst(
      { kind: "cancel" },
      `Cancel the ${labelCount(waiting)} of ours waiting on ${printer}? Other print jobs stay.`,
      "Cancel labels",
    );
  }

  function onJobsClick(event) {
    const button = event.target.closest?.("button[data-job-id]");
    if (!button) return;
    const { jobId, code } = button.dataset;
    askFirst(
      { kind: "again", jobId, code },
      `Print ${code} again? It is recorded as a reprint.`,
      PRINT_AGAIN,
    );
  }

  async function onConfirmed() {
    const action = confirming;
    if (!action) return;
    page.$("confirmYes").disabled = true;
    try {
      if (action.kind === "cancel") {
        const answer = await page.invoke("cancel_waiting", {});
        page.status(
          answer.cancelled === 0
            ? "No labels of ours were waiting."
            : `Cancelled ${labelCount(answer.cancelled)} waiting.`,
        );
      } else {
        const response = await page.invoke("print_again", { jobId: action.jobId });
        if (response.ok) {
          page.status(`${action.code} sent to the printer again.`);
        } else {
          const why = response.message || page.noPrinterMessage;
          page.status(`${action.code} was not printed again: ${why}`, true);
        }
      }
    } catch (error) {
      page.status(page.errorText(error), true);
    } finally {
      if (confirming === action) closeConfirm();
    }
    page.afterAction();
    checkHealth();
  }

  function listen() {
    page.$("cancelWaiting").addEventListener("click", askToCancelWaiting);
    page.$("jobs").addEventListener("click", onJobsClick);
    page.$("confirmYes").addEventListener("click", onConfirmed);
    page.$("confirmNo").addEventListener("click", closeConfirm);
  }

  return { checkHealth, showOutcome, showRowAction, showPaused, listen };
};
