// The status page of a live tarvik in headless Chromium: every configured channel has its row, the
// sending ones catch up (committed times, not marked behind) and then show received times that
// move on between refreshes, a channel with no data is marked as behind,
// nothing is loaded from another origin, and the page says so when the service has gone.
//
//   node status_page_test.mjs URL --channel STA.CHA.GROUP... [--behind STA.CHA.GROUP...]
//                             [--screenshot FILE] [--stop PID]
//
// --stop: once the live page is checked, SIGTERM to PID (the service), and wait for the notice.
// Exits 0 when every check holds, 1 (with the reasons) when one fails, 2 on a usage error.
import puppeteer from "puppeteer-core";

// Generous: a loaded machine may take a while over the service's backlog.
const waitMilliseconds = 150000;

function parseArguments(argv) {
  const options = { url: null, channels: [], behind: [], screenshot: null, stop: null };
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(name + " needs a value");
      return argv[++i];
    };
    if (name === "--channel") options.channels.push(value());
    else if (name === "--behind") options.behind.push(value());
    else if (name === "--screenshot") options.screenshot = value();
    else if (name === "--stop") options.stop = Number(value());
    else if (options.url === null && !name.startsWith("--")) options.url = name;
    else throw new Error("unknown argument " + name);
  }
  if (options.url === null || options.channels.length === 0) throw new Error("need URL and --channel");
  return options;
}

// The text of one cell of each named row ("" for a row that is not there).
function cellTexts(page, keys, cellClass) {
  return page.evaluate(
    (keys, cellClass) =>
      keys.map((key) => {
        const cell = document.querySelector(`tr[data-channel="${key}"] td.${cellClass}`);
        return cell ? cell.textContent : "";
      }),
    keys,
    cellClass,
  );
}

async function check(options, failures) {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    // Root in a container has no user namespaces for Chromium's sandbox.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    defaultViewport: { width: 1140, height: 300 },
  });
  try {
    const page = await browser.newPage();
    const origin = new URL(options.url).origin;
    const requested = [];
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      requested.push(request.url());
      if (new URL(request.url()).origin === origin) request.continue();
      else request.abort();
    });
    const consoleErrors = [];
    page.on("console", (message) => {
      // Failed fetches of a stopped service are expected once it is stopped.
      if (message.type() === "error" && !message.text().includes("Failed to load resource"))
        consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => consoleErrors.push(error.message));

    await page.goto(options.url, { waitUntil: "load" });
    const keys = [...options.channels, ...options.behind];
    const hasTime = (texts) => texts.every((t) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(t));
    if (!(await waitForCells(page, options.channels, "received", hasTime)))
      failures.push("not every channel showed a received time: " + options.channels.join(" "));
    const rows = await cellTexts(page, keys, "channel");
    keys.forEach((key, k) => {
      if (rows[k] === "") failures.push("no row for " + key);
    });

    // The backlog first: a sending channel is behind until its blocks have caught up.
    const status = await (await fetch(new URL("/status", options.url))).json();
    const committedTimes = status.channels.length > 0 && "last_committed_time" in status.channels[0];
    const caughtUp = await waitFor(() =>
      page.evaluate(
        (keys, committedTimes) =>
          keys.every((key) => {
            const row = document.querySelector(`tr[data-channel="${key}"]`);
            return (
              row !== null &&
              !row.classList.contains("behind") &&
              (!committedTimes || /\d\d:\d\d:\d\d$/.test(row.querySelector("td.committed").textContent))
            );
          }),
        options.channels,
        committedTimes,
      ),
    );
    if (!caughtUp)
      failures.push("not every sending channel caught up (committed times, not marked behind)");

    // Then live: each received time moves on with the next packets.
    const first = await cellTexts(page, options.channels, "received");
    const moved = await waitForCells(page, options.channels, "received", (texts) =>
      texts.every((t, k) => hasTime([t]) && t !== first[k]),
    );
    if (!moved) failures.push("the received times did not move on from " + first.join(", "));

    for (const key of options.behind) {
      const marked = await page.evaluate((key) => {
        const row = document.querySelector(`tr[data-channel="${key}"]`);
        return row !== null && row.classList.contains("behind") && row.querySelector("td.flag").textContent !== "";
      }, key);
      if (!marked) failures.push(key + " is not marked as behind");
    }
    if (options.screenshot) await page.screenshot({ path: options.screenshot, fullPage: true });

    if (options.stop !== null) {
      process.kill(options.stop, "SIGTERM");
      const noticed = await page
        .waitForFunction(
          () => {
            const banner = document.getElementById("unreachable");
            return !banner.hidden && banner.textContent.includes("Cannot reach /status");
          },
          { timeout: waitMilliseconds },
        )
        .then(() => true, () => false);
      if (!noticed) failures.push("the page did not say that /status cannot be reached");
    }

    const foreign = requested.filter((url) => new URL(url).origin !== origin);
    if (foreign.length > 0)
      failures.push("requests to another origin: " + foreign.map((url) => url.slice(0, 80)).join(" "));
    for (const own of ["/", "/status.js", "/status.css", "/status"])
      if (!requested.some((url) => new URL(url).pathname === own)) failures.push("never requested " + own);
    if (consoleErrors.length > 0) failures.push("console errors: " + consoleErrors.join(" | "));
  } finally {
    await browser.close();
  }
}

// Polls `condition` (async) until it gives a truthy value; that value, or null at the deadline.
async function waitFor(condition) {
  const deadline = Date.now() + waitMilliseconds;
  while (Date.now() < deadline) {
    const value = await condition();
    if (value) return value;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  return null;
}

// The texts of the cells of `keys` once `done(texts)`, or null at the deadline.
function waitForCells(page, keys, cellClass, done) {
  return waitFor(async () => {
    const texts = await cellTexts(page, keys, cellClass);
    return done(texts) ? texts : null;
  });
}

let options;
try {
  options = parseArguments(process.argv.slice(2));
} catch (error) {
  console.error("status_page_test: " + error.message);
  process.exit(2);
}
const failures = [];
try {
  await check(options, failures);
} catch (error) {
  failures.push(error.stack || String(error));
}
for (const failure of failures) console.error("FAILED: " + failure);
console.log(failures.length === 0 ? "status page: all checks passed" : "status page: " + failures.length + " failed");
process.exit(failures.length === 0 ? 0 : 1);
