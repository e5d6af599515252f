"use strict";

// The setup page's fit check: whether the label in the form comes out whole on the chosen
// printer, as the printer describes itself to the print system. The verdict stands beside the
// paper size and under the label preview, and the preview shows what the printer prints of the
// label, and again under the status line after a test print. It informs; it never stops a save
// or a print. app.js makes one and tells it when the printer, the size or the resolution
// changed (changed), when the form was loaded or saved and with each health round (soon), and
// when a test label went out.
window.PelloraFit = (() => {
  const WORDS = {
    whole: "Prints whole at true size",
    cropped: "The printer's margins crop it to {percent} %",
    shrunk: "The printer shrinks it to {percent} %",
    cut: "Cut: {percent} % of it fits the printer",
    refused: "This printer does not take this size",
    unknown: "Fit not checked",
  };

  function words(fit) {
    return (WORDS[fit.verdict] ?? WORDS.unknown).replace("{percent}", String(fit.percent));
  }

  // invoke(name, args): the page's way into the program; errorText(error): a rejection as
  // text; query(): the printer and label to ask about ({printerName, paperWidthIn,
  // paperHeightIn, dpi}, the printer_status command's arguments), null while none is chosen;
  // element(id): the page's elements.
  function create({ invoke, errorText, query, element }) {
    // Counts the changes the verdict on screen has been asked to follow.
    let wanted = 0;

    // The fit of `asked`, or an "unknown" verdict with the program's reason when it cannot
    // say; null when no printer is chosen.
    async function ask(asked) {
      if (!asked) {
        return null;
      }
      try {
        const answer = await invoke("printer_status", asked);
        return answer?.fit ?? null;
      } catch (error) {
        return { verdict: "unknown", percent: 100, detail: errorText(error) };
      }
    }

    // The part of the label the printer prints, outlined on the preview, the rest shaded:
    // nothing drawn when it prints all of it or nothing is known.
    function drawPrintableArea(fit, asked) {
      const area = element("printableArea");
      const off = fit
        ? [fit.offLeftMm, fit.offTopMm, fit.offRightMm, fit.offBottomMm].map((mm) =>
            Math.max(0, Number(mm) || 0),
          )
        : [];
      if (!off.some((mm) => mm > 0)) {
        area.hidden = true;
        return;
      }
      const widthMm = asked.paperWidthIn * 25.4;
      const heightMm = asked.paperHeightIn * 25.4;
      const share = (mm, of) => `${Math.min(100, (mm / of) * 100)}%`;
      area.style.left = share(off[0], widthMm);
      area.style.top = share(off[1], heightMm);
      area.style.right = share(off[2], widthMm);
      area.style.bottom = share(off[3], heightMm);
      area.hidden = false;
    }

    // Only what changed is written: the verdict is asked again with every health round, and a
    // line read out to the seller must not be read out again when it says the same.
    function show(fit, asked) {
      const size = element("fitSize");
      const detail = element("fitDetail");
      for (const line of [size, detail]) {
        if (line.hidden !== (fit === null)) line.hidden = fit === null;
        const verdict = fit ? fit.verdict : "";
        if (line.dataset.verdict !== verdict) line.dataset.verdict = verdict;
      }
      const sizeText = fit ? words(fit) : "";
      if (size.textContent !== sizeText) size.textContent = sizeText;
      const detailText = fit ? fit.detail : "";
      if (detail.textContent !== detailText) detail.textContent = detailText;
      drawPrintableArea(fit, asked);
    }

    // Asks for the form as it stands and shows the answer, unless the form changed again
    // before it came; gives the verdict back.
    async function now() {
      wanted += 1;
      const mine = wanted;
      const asked = query();
      const fit = await ask(asked);
      if (mine === wanted) {
        show(fit, asked);
      }
      return fit;
    }

    // The form as loaded or saved, and again with each round of the printer's health: a
    // driver changed under the same queue name changes the verdict with nothing in the form
    // changing. Resolves once the answer is on screen.
    function soon() {
      return now();
    }

    // A field changed: the word on the last test label no longer applies.
    function changed() {
      element("testFit").hidden = true;
      now();
    }

    // After a test print: the verdict for the label just sent, under the status line too.
    async function afterTestPrint() {
      const fit = await now();
      const line = element("testFit");
      line.textContent = fit ? `${words(fit)}: ${fit.detail}` : "";
      line.dataset.verdict = fit ? fit.verdict : "";
      line.hidden = fit === null;
      return fit;
    }

    return { soon, changed, afterTestPrint };
  }

  return { create };
})();
