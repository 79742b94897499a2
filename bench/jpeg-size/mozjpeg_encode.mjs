// Encodes packed RGB files with MozJPEG (npm @jsquash/jpeg, its WebAssembly
// build) at the settings of kerno's JPEG recipe. Each line of standard input
// is "RGB_FILE WIDTH HEIGHT OUT_FILE [gray]"; each output line is the encode time in
// milliseconds (the module's one-time set-up is not counted).
//   node mozjpeg_encode.mjs MODULE_DIR < list
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const moduleDir = process.argv[2];
const { default: encode, init } = await import(pathToFileURL(path.join(moduleDir, 'encode.js')).href);
const wasm = fs.readFileSync(path.join(moduleDir, 'codec/enc/mozjpeg_enc.wasm'));
await init(await WebAssembly.compile(wasm));

const options = {
  quality: 67,
  quant_table: 3,
  progressive: true,
  optimize_coding: true,
  auto_subsample: false,
  chroma_subsample: 1,
  color_space: 3,
};

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const [rgbFile, w, h, out, gray] = line.trim().split(/\s+/);
  const width = Number(w), height = Number(h);
  const rgb = fs.readFileSync(rgbFile);
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
    rgba[j] = rgb[i];
    rgba[j + 1] = rgb[i + 1];
    rgba[j + 2] = rgb[i + 2];
    rgba[j + 3] = 255;
  }
  const t0 = process.hrtime.bigint();
  const jpeg = await encode({ data: rgba, width, height, colorSpace: 'srgb' }, { ...options, color_space: gray === 'gray' ? 1 : 3 });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  fs.writeFileSync(out, Buffer.from(jpeg));
  console.log(ms.toFixed(1));
}
