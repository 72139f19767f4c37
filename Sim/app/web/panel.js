// The front panel: sends what is clicked or typed to the simulator, shows what it pushes.
"use strict";

const $ = (id) => document.getElementById(id);
const traceSeconds = 10;
const guns = [];

function showError(text) {
  $("error").textContent = text;
}

async function post(path, body) {
  try {
    const response = await fetch(path, { method: "POST", body: body,
                                         headers: { "Content-Type": "text/plain" } });
    showError(response.ok ? "" : (await response.text()).trim());
  } catch (error) {
    showError("the simulator does not answer: " + error);
  }
}
const command = (text) => post("/api/command", text);

function makeGun(number) {
  const node = $("gun-template").content.firstElementChild.cloneNode(true);
  node.id = "gun" + number;
  node.querySelector(".number").textContent = number;
  const gun = { number, node, points: [], vehicleButtons: {} };
  for (const state of "ABCDEF") {
    const button = document.createElement("button");
    button.textContent = state;
    button.id = `gun${number}-vehicle-${state}`;
    button.title = { A: "unplugged", B: "plugged in", C: "charging", D: "charging, ventilated",
                     E: "pilot shorted to earth", F: "pilot held at -12 V" }[state];
    button.onclick = () => command(`gun${number} vehicle ${state}`);
    node.querySelector(".vehicles").append(button);
    gun.vehicleButtons[state] = button;
  }
  for (const part of ["stop", "lamp", "light-text", "relay", "state", "pilot", "authorization",
                      "pwm", "trace"]) {
    gun[part] = node.querySelector("." + part);
    gun[part].id = `gun${number}-${part === "lamp" ? "light" : part}`;
  }
  gun.stop.onclick = () =>
    command(`gun${number} stop ${gun.stop.classList.contains("active") ? "release" : "press"}`);
  $("guns").append(node);
  return gun;
}

function lampColour(light) {
  const lit = light.split("+");
  const mix = [0, 0, 0];
  const add = { red: [255, 40, 40], green: [40, 210, 70], blue: [40, 120, 255] };
  for (const colour of lit) {
    if (add[colour]) add[colour].forEach((v, i) => { mix[i] = Math.min(255, mix[i] + v); });
  }
  return light === "dark" ? "#333" : `rgb(${mix.join(",")})`;
}

// The trace's time axis: a tick and the simulated time every two seconds along the bottom.
function drawTimeAxis(context, x, now, width, bottom) {
  context.strokeStyle = "#546e7a";
  context.fillStyle = "#90a4ae";
  context.font = "10px monospace";
  context.textAlign = "center";
  context.beginPath();
  context.moveTo(0, bottom);
  context.lineTo(width, bottom);
  for (let t = Math.ceil((now - traceSeconds) / 2) * 2; t <= now; t += 2) {
    if (t < 0) continue;
    context.moveTo(x(t), bottom);
    context.lineTo(x(t), bottom + 4);
    if (x(t) > 14 && x(t) < width - 14) context.fillText(`${t} s`, x(t), bottom + 14);
  }
  context.stroke();
  context.textAlign = "start";
}

function drawTrace(gun, now) {
  const canvas = gun.trace;
  const context = canvas.getContext("2d");
  const { width } = canvas;
  const height = canvas.height - 18;  // the rest holds the time axis
  const y = (volts) => height / 2 - volts / 13 * (height / 2);
  const x = (t) => width - (now - t) / traceSeconds * width;
  context.clearRect(0, 0, width, canvas.height);
  drawTimeAxis(context, x, now, width, height + 2);
  context.strokeStyle = "#37474f";
  context.beginPath();
  for (const v of [12, 0, -12]) { context.moveTo(0, y(v)); context.lineTo(width, y(v)); }
  context.stroke();
  context.fillStyle = "#90a4ae";
  context.font = "10px monospace";
  context.fillText("+12 V", 2, y(12) + 10);
  context.fillText("-12 V", 2, y(-12) - 2);
  const points = gun.points;
  if (points.length < 2) return;
  context.fillStyle = "rgba(79, 195, 247, 0.35)";
  context.beginPath();
  points.forEach((p, i) => (i ? context.lineTo(x(p.t), y(p.high)) : context.moveTo(x(p.t), y(p.high))));
  for (let i = points.length - 1; i >= 0; --i) context.lineTo(x(points[i].t), y(points[i].low));
  context.closePath();
  context.fill();
  for (const edge of ["high", "low"]) {
    context.strokeStyle = "#4fc3f7";
    context.beginPath();
    points.forEach((p, i) => (i ? context.lineTo(x(p.t), y(p[edge])) : context.moveTo(x(p.t), y(p[edge]))));
    context.stroke();
  }
}

function showGun(gun, state, now, powered, tagsNeeded) {
  for (const [vehicle, button] of Object.entries(gun.vehicleButtons)) {
    button.classList.toggle("active", vehicle === state.vehicle);
  }
  gun.stop.classList.toggle("active", state.stop);
  gun.stop.textContent = state.stop ? "stop button: pressed" : "stop button";
  gun.lamp.style.background = lampColour(state.light);
  gun.lamp.dataset.colours = state.light;
  gun["light-text"].textContent = state.lightText;
  gun.relay.textContent = state.relay;
  gun.relay.classList.toggle("closed", state.relay === "closed");
  gun.state.textContent = state.state ?? (powered ? "none yet" : "none (no power)");
  gun.pilot.textContent = state.pilotFault ? "pilot fault (0 V or -12 V): relay held open"
    : powered ? "ok" : "no power";
  gun.pilot.classList.toggle("fault", state.pilotFault);
  gun.authorization.textContent = !powered ? "-"
    : state.stopRecorded ? "stopped until unplugged"
    : state.authorized ? "authorized" : tagsNeeded ? "waiting for its tag" : "no tag needed";
  gun.pwm.textContent = !state.pwm ? "off"
    : state.hz ? `${state.hz.toFixed(2)} Hz, ${state.duty.toFixed(2)} %` : "on";
  const last = gun.points[gun.points.length - 1];
  if (last && last.t > now) gun.points.length = 0;  // a new session
  gun.points.push({ t: now, high: state.pilotHigh, low: state.pilotLow });
  while (gun.points.length > 2 && gun.points[1].t < now - traceSeconds) gun.points.shift();
  drawTrace(gun, now);
}

function show(state) {
  $("time").textContent = state.time.toFixed(3);
  if (document.activeElement !== $("speed")) $("speed").value = state.speed;
  $("powered").textContent = state.powered ? "on" : "off";
  $("mode").textContent = !state.powered ? "" : state.configuration ? "configuration mode"
    : state.bootWindow ? "boot window open" : "running";
  $("resets").textContent = state.resets;
  $("buzzer").textContent = state.buzzerText;
  $("gfd-monitoring").textContent = !state.powered ? "-" : state.groundFaultMonitored ? "on" : "off";
  $("rfid-mode").textContent = !state.powered ? "-"
    : state.tagsNeeded ? "tags needed" : "bypassed (no tag needed)";
  $("rfid-outcome").textContent = state.tag || "none yet";
  for (const [id, active] of [["emergency", state.emergency], ["gfd", state.groundFault],
                              ["button1", state.button1]]) {
    $(id).classList.toggle("active", active);
  }
  state.guns.forEach((gunState, i) => showGun(guns[i], gunState, state.time, state.powered,
                                                        state.tagsNeeded));
}

function appendConsole(text) {
  if (!text) return;
  const output = $("console-output");
  output.textContent = (output.textContent + text).slice(-20000);
  output.scrollTop = output.scrollHeight;
}

function connect() {
  const events = new EventSource("/api/events");
  // Every new stream starts with the output kept so far.
  events.onopen = () => { $("console-output").textContent = ""; };
  events.onmessage = (message) => {
    const data = JSON.parse(message.data);
    appendConsole(data.serial);
    show(data.state);
    showError($("error").textContent.startsWith("lost") ? "" : $("error").textContent);
  };
  events.onerror = () => showError("lost the simulator; trying again");
}

function toggle(id, on, off) {
  $(id).onclick = () => command($(id).classList.contains("active") ? off : on);
}

guns.push(makeGun(1), makeGun(2));
$("power-on").onclick = () => command("power on");
$("power-off").onclick = () => command("power off");
$("power-cycle").onclick = () => command("power cycle");
toggle("emergency", "emergency press", "emergency release");
toggle("gfd", "gfd fault", "gfd clear");
toggle("button1", "button1 press", "button1 release");
for (const button of document.querySelectorAll("[data-speed]")) {
  button.onclick = () => post("/api/speed", button.dataset.speed);
}
$("speed").onchange = () => post("/api/speed", $("speed").value);
const sendConsole = () => {
  post("/api/serial", $("console-input").value);
  $("console-input").value = "";
};
$("console-send").onclick = sendConsole;
$("console-input").onkeydown = (event) => { if (event.key === "Enter") sendConsole(); };
$("rfid-present").onclick = () => post("/api/rfid", $("rfid-tag").value);
connect();
