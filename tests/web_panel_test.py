"""The front panel in a real browser: starts `evse-sim live --web` on a free loopback port and
drives Debian's headless Chromium through Selenium: plug gun 1 in, move it to C, see the relay
close and the light turn green, press the stop button and see the relay open; then power-cycle,
type *72# in the console inside the boot window and read the levels line. Bad requests get clear
errors and the simulation goes on. Where no browser is installed, exits 77 (skipped), saying why,
after the checks that need none.

    web_panel_test.py EVSE_SIM [--screenshot FILE]
"""
import json
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sim = sys.argv[1]
screenshot = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--screenshot" else None

# Addresses it cannot serve at are refused before anything runs.
for address, message in [("70000", "the port must be a number from 0 to 65535"),
                         ("127.0.0.1:http", "the port must be a number"),
                         (":8080", "no address before the ':'"),
                         ("192.0.2.1:0", "cannot listen on 192.0.2.1:0")]:
    run = subprocess.run([sim, "live", "--web", address], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 2 and message in run.stderr, (address, run.returncode, run.stderr)

SKIP = 77
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None
missing = [name for name, found in (("python3-selenium", webdriver), ("chromium", CHROMIUM),
                                    ("chromium-driver", DRIVER)) if found is None]

def request(url, body=None):
    """(status, text) of a GET, or of a POST when there is a body."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=body), timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


process = subprocess.Popen([sim, "live", "--web", "127.0.0.1:0", "--speed", "4",
                            "--quiet-lights"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
profile = tempfile.TemporaryDirectory()
driver = None
try:
    first = process.stdout.readline().strip()
    assert first.startswith("front panel: http://127.0.0.1:"), first
    url = first[len("front panel: "):]
    for _ in range(300):  # the page's data comes once the simulation runs
        if request(url + "api/state")[0] == 200:
            break
        time.sleep(0.1)

    # Bad requests: a clear message each, and the simulation goes on.
    for path, body, status, text in [
            ("api/command", b"gun3 vehicle C", 400, "unknown command 'gun3'"),
            ("api/command", b"expect gun1 relay open", 400, "expectations belong"),
            ("api/command", b"end", 400, "does not end the simulator"),
            ("api/speed", b"-1", 400, "the speed is a number"),
            ("api/rfid", b"AB CD", 400, "printable characters"),
            ("api/serial", b"x" * 5000, 413, "too large"),
            ("nothing/here", None, 404, "no GET /nothing/here here")]:
        got_status, got_text = request(url + path, body)
        assert got_status == status and text in got_text, (path, got_status, got_text)
    # The terminal's own questions work here too.
    status, help_text = request(url + "api/command", b"help")
    assert status == 200 and "flash fail-program K" in help_text, (status, help_text)
    status, status_text = request(url + "api/command", b"status")
    assert status == 200 and status_text.startswith("gun1: vehicle A, state "), status_text
    assert "\nstation: " in status_text, status_text
    status, text_back = request(url + "api/command", b"status now")
    assert status == 400 and "takes nothing after it" in text_back, (status, text_back)
    before = json.loads(request(url + "api/state")[1])["time"]
    if missing:
        print("SKIPPED the browser: no browser to drive; missing " + ", ".join(missing))
        sys.exit(SKIP)

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1280,1100",
                 "--user-data-dir=" + profile.name):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.set_page_load_timeout(30)
    driver.get(url)
    wait = WebDriverWait(driver, 30)
    text = lambda element_id: driver.find_element(By.ID, element_id).text
    click = lambda element_id: driver.find_element(By.ID, element_id).click()

    wait.until(lambda d: float(text("time")) > before)
    click("gun1-vehicle-B")
    wait.until(lambda d: "Hz" in text("gun1-pwm"))  # the boot window has closed
    click("gun1-vehicle-C")
    wait.until(lambda d: text("gun1-relay") == "closed")
    wait.until(lambda d: driver.find_element(By.ID, "gun1-light")
               .get_attribute("data-colours") == "green")
    assert text("gun1-state") == "C", text("gun1-state")
    assert text("gun1-pilot") == "ok", text("gun1-pilot")
    assert text("gun1-authorization") == "no tag needed", text("gun1-authorization")
    assert text("gfd-monitoring") == "off" and text("rfid-mode").startswith("bypassed"), (
        text("gfd-monitoring"), text("rfid-mode"))
    # The trace has a time axis: ticks and seconds along its bottom.
    axis_drawn = """const c = document.getElementById('gun1-trace');
        const d = c.getContext('2d').getImageData(0, c.height - 16, c.width, 16).data;
        return d.some((v, i) => i % 4 == 3 && v > 0);"""
    assert driver.execute_script(axis_drawn)
    # A tag: what the station made of it.
    driver.find_element(By.ID, "rfid-tag").send_keys("ABCDEF123456")
    click("rfid-present")
    wait.until(lambda d: text("rfid-outcome").startswith("tag ABCDEF123456 at ")
               and "no change" in text("rfid-outcome"))
    driver.find_element(By.ID, "rfid-tag").clear()
    if screenshot:
        driver.save_screenshot(screenshot)
    click("gun1-stop")
    wait.until(lambda d: text("gun1-relay") == "open")
    click("gun1-stop")
    wait.until(lambda d: "active" not in driver.find_element(By.ID, "gun1-stop")
               .get_attribute("class"))

    # A fresh plug-in, a charge, and its pilot lost: a pilot fault, said as one.
    for vehicle in "ABC":
        click(f"gun1-vehicle-{vehicle}")
        time.sleep(0.5)
    wait.until(lambda d: text("gun1-relay") == "closed")
    click("gun1-vehicle-E")
    wait.until(lambda d: text("gun1-pilot").startswith("pilot fault"))
    wait.until(lambda d: text("buzzer") == "sounding in bursts, 100 ms on, 100 ms off")
    assert text("gun1-relay") == "open", text("gun1-relay")
    click("gun1-vehicle-A")

    # The panel shows a refused request's message.
    driver.find_element(By.ID, "rfid-tag").send_keys("AB CD")
    click("rfid-present")
    wait.until(lambda d: "printable characters" in text("error"))

    # Real time again, a fresh start, and a command inside its boot window.
    driver.find_element(By.CSS_SELECTOR, "[data-speed='1']").click()
    wait.until(lambda d: json.loads(request(url + "api/state")[1])["speed"] == 1)
    click("power-cycle")
    wait.until(lambda d: text("mode") == "boot window open")
    driver.find_element(By.ID, "console-input").send_keys("*72#")
    click("console-send")
    wait.until(lambda d: "Stages A: 3650,B : 3150 ,C : 2710 ,D : 2100" in text("console-output"))
    wait.until(lambda d: text("mode") == "configuration mode")

    # Off is off.
    click("power-off")
    wait.until(lambda d: text("gun1-state") == "none (no power)")
    assert text("buzzer") == "silent" and text("gun1-pilot") == "no power", text("buzzer")

    process.stdin.write("end\n")
    process.stdin.flush()
    assert process.wait(timeout=20) == 0
    print("web panel: passed")
finally:
    if driver is not None:
        driver.quit()
    if process.poll() is None:
        process.kill()
    profile.cleanup()
