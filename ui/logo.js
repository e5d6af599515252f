"use strict";

// The seller's logo as the setup page takes it from a chosen or dropped file. The logo is stored
// inside the settings profile, so it is reduced here to what a label can show: at most 400
// pixels on its longer side, flattened onto white (the printers have no transparency), as PNG.
// app.js calls reduce and keeps the result until the next save.
window.PelloraLogo = (() => {
  const MAX_FILE_BYTES = 2 * 1024 * 1024;
  const MAX_SIDE_PX = 400;
  const MAX_DATA_URL_CHARS = 650000;
  const TOO_LARGE = "Logo must be smaller than 2 MB.";
  const TOO_COMPLEX = "Choose a simpler logo.";

  function readAsDataUrl(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(file);
    });
  }

  async function decodeImage(source) {
    const image = new Image();
    image.src = source;
    await image.decode();
    return image;
  }

  // The logo's PNG data URL. Rejects with the text to show: a file too large to take is said
  // plainly, anything else in its usual error form.
  async function reduce(file) {
    if (file.size > MAX_FILE_BYTES) {
      throw TOO_LARGE;
    }
    try {
      const image = await decodeImage(await readAsDataUrl(file));
      const width = image.naturalWidth;
      const height = image.naturalHeight;
      const ratio = Math.min(1, MAX_SIDE_PX / Math.max(width, height));
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(width * ratio));
      canvas.height = Math.max(1, Math.round(height * ratio));
      const context = canvas.getContext("2d");
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      const dataUrl = canvas.toDataURL("image/png");
      if (dataUrl.length > MAX_DATA_URL_CHARS) {
        throw new Error(TOO_COMPLEX);
      }
      return dataUrl;
    } catch (error) {
      throw String(error);
    }
  }

  return { reduce };
})();
