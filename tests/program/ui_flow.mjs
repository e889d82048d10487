// Drives the real program's window over the DevTools protocol, as a first-time user would, by
// clicking. Run by ui_program_test, which starts the program, the fake service and the CUPS
// scheduler, answers this script's requests on standard input and checks the service afterwards.
//
//   node ui_flow.mjs BROWSER_URL SCREENSHOT_DIR
//
// Lines on standard output: "step NAME" as each stage is reached, "approve" when the code screen
// shows (the test then lets the service approve and answers "approved"), "result KEY JSON" for
// what the test checks, and "done" at the end. Any failure ends the script with status 1.
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(path.join(process.env.TEMBRA_UI_DIR, "package.json"));
const puppeteer = require("puppeteer-core");

const [browserURL, shots] = process.argv.slice(2);
const lines = readline.createInterface({ input: process.stdin });
const input = lines[Symbol.asyncIterator]();
const say = (text) => process.stdout.write(`${text}\n`);
const result = (key, value) => say(`result ${key} ${JSON.stringify(value)}`);

const browser = await puppeteer.connect({ browserURL, defaultViewport: null, protocolTimeout: 120_000 });
const page = (await browser.pages()).find((p) => p.url().startsWith("tembra://localhost/"));
if (!page) throw new Error("the program's page is not among the DevTools targets");
page.setDefaultTimeout(30_000);
const consoleLines = [];
page.on("console", (m) => consoleLines.push(m.text()));

// The button whose text starts with `label`.
async function button(label) {
  const handle = await page.waitForFunction(
    (text) => Array.from(document.querySelectorAll("button")).find((b) => b.textContent.trim().startsWith(text)),
    {},
    label,
  );
  return handle.asElement();
}
const waitText = (text, timeout) =>
  page.waitForFunction((t) => document.body.innerText.includes(t), { timeout }, text);
const toast = (text, timeout) =>
  page.waitForFunction(
    (t) => Array.from(document.querySelectorAll("[data-sonner-toast] [data-title]")).some((e) => e.textContent === t),
    { timeout },
    text,
  );
const shot = async (name) => {
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  say(`step screenshot ${name}`);
};

try {
  // Sign-in.
  await (await button("Sign In")).hover();
  await shot("sign-in");
  await page.setViewport({ width: 480, height: 700 });
  await shot("sign-in-narrow");
  await page.setViewport(null);
  await (await button("Sign In")).click();
  await waitText("Authorize Device");
  say("step code-screen");
  result("userCode", await page.$eval("[data-testid=user-code]", (e) => e.textContent));
  await (await button("Copy Code")).click();
  await button("Copied!");
  say("step copied");
  await shot("code");
  say("approve");
  await input.next();

  // The organization picker.
  await waitText("Select Organization", 60_000);
  await shot("organizations");
  await (await button("SShop")).click();
  await waitText("Control Panel", 60_000);
  say("step control-panel");
  await page.waitForFunction(() => document.body.innerText.includes("2 printers connected"));
  result(
    "printers",
    await page.$$eval("main .truncate", (els) => els.map((e) => e.textContent)),
  );
  await waitText("Live", 60_000);
  await shot("control-panel");
  // The same below 640 pixels, and the receipt preview.
  await page.setViewport({ width: 600, height: 780 });
  await shot("control-panel-narrow");
  await (await button("Show Receipt Preview")).click();
  await page.$eval("[data-testid=receipt-preview]", (e) => e.scrollIntoView());
  await shot("receipt-preview-narrow");
  await (await button("Hide Receipt Preview")).click();
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.setViewport(null);

  await (await button("Sync Printers")).click();
  await toast("Sync complete: Synced 2");
  say("step synced");

  // Launch at login: on since the first start; switched off and on again by clicking.
  const toggle = await page.waitForSelector("[role=switch]");
  result("autostartShown", await toggle.evaluate((e) => e.getAttribute("aria-checked")));
  await toggle.click();
  await toast("Launch on startup disabled");
  say("autostart-off");
  await input.next();
  await page.waitForFunction(() => !document.querySelector("[role=switch]").disabled);
  await toggle.click();
  await toast("Launch on startup enabled");
  await page.waitForFunction(() => !document.querySelector("[role=switch]").disabled);
  result("autostartAfter", await toggle.evaluate((e) => e.getAttribute("aria-checked")));

  // Both test prints: the program asks the page to render each, and it prints.
  await page.evaluate(() => {
    window.__renders = [];
    return window.__TEMBRA_IPC__.listen("printRender", (e) => window.__renders.push(e.payload)).then(() => true);
  });
  for (const [label, type] of [["Receipt", "receipt"], ["Ticket", "ticket"]]) {
    await (await button(label)).click();
    await toast(`Printing ${type}...`);
    await page.waitForFunction(
      (t) =>
        Array.from(document.querySelectorAll("[data-sonner-toast] [data-title]")).some((e) =>
          [`Test ${t} sent to printer`, `Failed to print ${t}`].includes(e.textContent),
        ),
      { timeout: 90_000 },
      type,
    );
    const sent = await page.evaluate(
      (t) =>
        Array.from(document.querySelectorAll("[data-sonner-toast] [data-title]")).some(
          (e) => e.textContent === `Test ${t} sent to printer`,
        ),
      type,
    );
    result(type, sent ? "sent" : "failed");
    if (type === "receipt") await shot("toasts");
  }
  result(
    "renders",
    await page.evaluate(() =>
      window.__renders.map((r) => ({ event: r.event, orderNumber: r.data?.orderInfo?.orderNumber, jobId: typeof r.jobId })),
    ),
  );

  // The page stays on its own origin: web links open in the browser, nothing else loads.
  const origin = page.url();
  await page.evaluate(() => {
    for (const [id, target] of [["same", ""], ["blank", "_blank"]]) {
      const a = document.createElement("a");
      a.id = id;
      a.href = `https://example.test/${id}`;
      a.target = target;
      a.textContent = id;
      a.style.cssText = "position:fixed;left:10px;z-index:9999;background:#fff;color:#000;padding:8px";
      a.style.top = id === "same" ? "100px" : "150px";
      document.body.appendChild(a);
    }
    window.__drops = 0;
    document.addEventListener("dragover", (e) => e.preventDefault());
    document.addEventListener("drop", () => (window.__drops += 1));
  });
  await page.click("#same");
  await page.click("#blank");
  await page.evaluate(() => {
    location.href = "file:///etc/hostname";
  });
  // A file dropped on the window: the page hears it, nothing navigates.
  const data = { items: [{ mimeType: "text/uri-list", data: "file:///etc/hostname" }], dragOperationsMask: 1 };
  const session = await page.createCDPSession();
  for (const type of ["dragEnter", "dragOver", "drop"]) {
    await session.send("Input.dispatchDragEvent", { type, x: 400, y: 400, data });
  }
  await session.detach();
  await new Promise((r) => setTimeout(r, 1500));
  result("navigation", {
    stayed: page.url() === origin && (await page.evaluate(() => !!document.getElementById("root"))),
    pages: (await browser.pages()).length,
    drops: await page.evaluate(() => window.__drops),
  });
  say("done");
} catch (error) {
  process.stderr.write(`${error.stack ?? error}\n`);
  await page.screenshot({ path: path.join(shots, "failure.png") }).catch(() => {});
  process.stderr.write(`page text: ${await page.evaluate(() => document.body.innerText).catch(() => "?")}\n`);
  process.stderr.write(`console: ${consoleLines.join("\n")}\n`);
  process.exitCode = 1;
} finally {
  lines.close();
  browser.disconnect();
}
