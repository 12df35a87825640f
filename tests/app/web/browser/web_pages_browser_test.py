#!/usr/bin/env python3
"""The print server's web pages in a real browser: headless Chromium driven by Selenium loads
the info, queue and parameter pages, follows a download link, restores a backup through the
parameter page's forms, and loads machine control's monitor pages (no scheduler runs in the
print server). Screenshots of the queue and monitor pages are kept in the artefact folder.

Exit 77 (skipped) when Selenium, Chromium or its driver is missing.

    web_pages_browser_test.py <web_pages_server> <web content folder> <artefact folder>
"""
import base64
import http.server
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SKIP = 77
WAIT = 20  # seconds, the bound of every wait
CUT_MS = 5000  # a page's own bound on each of its requests, well inside WAIT

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                            WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)


def find(*names):
    for n in names:
        path = shutil.which(n) or (n if os.path.exists(n) else None)
        if path:
            return path
    return None


def wait_for(check, what):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def basic(credentials):
    return "Basic " + base64.b64encode(credentials.encode()).decode()


def fetch(url, credentials):
    """A script's request: it says so with the header scripts send to act."""
    request = urllib.request.Request(url, headers={"Authorization": basic(credentials), "X-Varnolt-Request": "1"})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        return answer.read()


def status(url, credentials):
    try:
        fetch(url, credentials)
        return 200
    except urllib.error.HTTPError as e:
        return e.code


def network_address():
    """The machine's first IPv4 address outside loopback (None when it has none): a browser
    sends no Sec-Fetch-* headers to an http origin there."""
    try:
        out = subprocess.run(["ip", "-4", "-o", "addr"], capture_output=True, text=True, timeout=WAIT).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines():
        words = line.split()
        if "inet" in words and not words[words.index("inet") + 1].startswith("127."):
            return words[words.index("inet") + 1].split("/")[0]
    return None


def parameter_value(path):
    with open(path, encoding="latin-1") as f:
        for line in f:
            if "ImagePreload" in line:
                return line.strip()
    return ""


def preload_value(base):
    """The setting as the server holds it now."""
    parms = fetch(base + "json/parms", "chief:chiefpw").decode("latin-1")
    at = parms.find('"paramKey": "Settings.Printing.ImagePreload"')
    assert at >= 0, parms[:200]
    return parms[parms.find('"value"', at):].split(",")[0]


def cross_origin_pages_do_not_act(driver, base, facts):
    """An administrator logged in at the server's network address (loopback when the machine has
    none) opens a page served from another port: its <img>s without a Referer, a no-cors fetch
    and a GET form aim at set_parm and access_create_user. Nothing changes, no account is made;
    the server's own parameter and access pages still change the setting and make an account."""
    host = network_address() or "127.0.0.1"
    server = base.replace("127.0.0.1", host)
    driver.get(server.replace("http://", "http://chief:chiefpw@") + "access")
    assert "Logged as: chief" in driver.page_source

    # The parameter page saves a changed value.
    driver.get(server + "parameters")
    row = "tr.parm[data-name='settings.printing.imagepreload']"
    WebDriverWait(driver, WAIT).until(EC.presence_of_element_located((By.CSS_SELECTOR, row)))
    driver.execute_script("$(arguments[0]).find('input, select').val('250').trigger('change');", row)
    wait_for(lambda: "250" in preload_value(base),
             lambda: "the parameter page's change (%s)" % preload_value(base))
    before = preload_value(base)

    # The access page makes an account (the name is asked for, its password is the name).
    driver.get(server + "access")
    driver.find_element(By.XPATH, "//input[contains(@onclick, \"AddAccount('user'\")]").click()
    alert = WebDriverWait(driver, WAIT).until(EC.alert_is_present())
    alert.send_keys("newbie")
    alert.accept()
    WebDriverWait(driver, WAIT).until(lambda d: "newbie" in (d.page_source or ""))
    assert "Logged as: newbie" in fetch(base + "access", "newbie:newbie").decode("latin-1")

    # A name that could never log in is refused, and the operator is told why before the page
    # is shown again; no account is made.
    driver.find_element(By.XPATH, "//input[contains(@onclick, \"AddAccount('user'\")]").click()
    WebDriverWait(driver, WAIT).until(EC.alert_is_present()).send_keys("ann:x")
    driver.switch_to.alert.accept()
    refusal = WebDriverWait(driver, WAIT).until(EC.alert_is_present())
    said = refusal.text
    refusal.accept()
    assert said.startswith('This name cannot log in: "ann:x": a name holds no \':\''), said
    WebDriverWait(driver, WAIT).until(lambda d: "Logged as: chief" in (d.page_source or ""))
    assert "ann:x" not in driver.page_source

    # The page's requests start after its load, so that none holds the load the driver waits
    # for, and each is ended by the page after CUT ms: a request the server answers with a
    # log-in challenge (one that came without credentials) stays open in a headless browser,
    # which waits for a password nobody types.
    page = ("<html><body>"
            "<form id='f' method='GET' action='{s}set_parm'>"
            "<input name='Settings.Printing.ImagePreload' value='778'></form>"
            "<script>var CUT = {cut}, left = 3, cut = 0;"
            " function done() {{ if (--left == 0) document.title = 'requests done ' + cut; }}"
            " function bounded(start) {{ var over = false; var timer;"
            "  var end = function() {{ if (!over) {{ over = true; clearTimeout(timer); done(); }} }};"
            "  var stop = start(end); timer = setTimeout(function() {{ if (!over) {{ cut++; stop(); end(); }} }}, CUT); }}"
            " function image(url) {{ bounded(function(end) {{ var i = new Image(); i.referrerPolicy = 'no-referrer';"
            "  i.onload = end; i.onerror = end; i.src = url; return function() {{ i.src = ''; }}; }}); }}"
            " window.addEventListener('load', function() {{ setTimeout(function() {{"
            "  image('{s}set_parm?Settings.Printing.ImagePreload=777');"
            "  image('{s}access_create_user?user=mallory&level=4');"
            "  bounded(function(end) {{ var c = new AbortController();"
            "   fetch('{s}access_create_user?user=mallet&level=4', {{mode: 'no-cors', credentials: 'include',"
            "    referrerPolicy: 'no-referrer', signal: c.signal}}).then(end, end);"
            "   return function() {{ c.abort(); }}; }});"
            " }}, 0); }});</script>"
            "</body></html>").format(s=server, cut=CUT_MS)

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = page.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    other = http.server.ThreadingHTTPServer((host, 0), Page)
    serving = threading.Thread(target=other.serve_forever, daemon=True)
    serving.start()
    try:
        driver.get(server + "info.html")
        driver.get("http://%s:%d/attack.html" % (host, other.server_address[1]))
        WebDriverWait(driver, WAIT).until(lambda d: d.title.startswith("requests done"))
        print("the other page's requests ended by the page's own bound: %s of 3" % driver.title.split()[-1])
        driver.execute_script("document.getElementById('f').submit();")
        WebDriverWait(driver, WAIT).until(lambda d: "set_parm" in d.current_url)
        WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return document.readyState") == "complete")
    finally:
        other.shutdown()
        other.server_close()
    after = preload_value(base)
    assert after == before, "a page of another port changed the setting: %s -> %s" % (before, after)
    for name in ("mallory", "mallet"):
        code = status(base + "access", "%s:%s" % (name, name))
        assert code == 401, "a page of another port made the account %s (it logs in: %d)" % (name, code)


def main():
    server_program, content, artefacts = sys.argv[1:4]
    chrome = find("chromium", "chromium-browser", "google-chrome")
    driver_program = find("chromedriver", "/usr/bin/chromedriver")
    if not chrome or not driver_program:
        print("skipped: chromium or chromium-driver is not installed")
        return SKIP
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="varnolt-browser-")
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    server = subprocess.Popen([server_program, os.path.join(work, "server"), content],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    driver = None
    try:
        facts = {}
        for line in server.stdout:
            line = line.strip()
            if line == "ready":
                break
            key, _, value = line.partition(" ")
            facts[key] = value
        if "http_port" not in facts:
            raise AssertionError("the server did not start")
        base = "http://127.0.0.1:%s/varnolt/" % facts["http_port"]

        options = webdriver.ChromeOptions()
        options.binary_location = chrome
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,900", "--no-proxy-server"):
            options.add_argument(arg)
        options.add_experimental_option("prefs", {
            "download.default_directory": downloads,
            "download.prompt_for_download": False,
            "profile.default_content_setting_values.automatic_downloads": 1,
        })
        try:
            driver = webdriver.Chrome(service=Service(driver_program), options=options)
        except WebDriverException as e:
            print("skipped: the browser does not start here: %s" % e.msg)
            return SKIP
        driver.set_page_load_timeout(WAIT)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        # A visitor who has not logged in is told on the queue page that saving job data needs a
        # log-in, and where to get one (a download link alone never asks for it).
        driver.get(base + "dbase-src-recent")
        assert "Log in to save job data." in driver.page_source, driver.page_source
        assert driver.find_element(By.LINK_TEXT, "access page").get_attribute("href") == base + "access"

        # An administrator logs in once (the access page asks for it); the browser then sends the
        # credentials with the pages' requests and downloads.
        driver.get(base.replace("http://", "http://boss:bosspw@") + "access")
        assert "Logged as: boss" in driver.page_source
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})

        # Info page, then the queue listing through its link.
        driver.get(base + "info.html")
        assert "Varnolt info (4.5.7)" in driver.page_source
        driver.find_element(By.LINK_TEXT, "Recent items:").click()
        WebDriverWait(driver, WAIT).until(EC.text_to_be_present_in_element(
            (By.CLASS_NAME, "navbar-brand"), "Source queue: recent items"))
        cells = [td.text for td in driver.find_elements(By.TAG_NAME, "td")]
        assert "<script>alert('job')</script>" in cells, cells
        assert "<img src=x onerror=alert(1)>" in cells, cells
        try:
            driver.switch_to.alert
            raise AssertionError("a text from the RIP ran as a script")
        except NoAlertPresentException:
            pass
        driver.save_screenshot(os.path.join(artefacts, "queue_page.png"))

        # The image link of the first row, followed as the page's own download script does.
        links = driver.execute_script("return window.links0;")
        image_link = [l for l in links if l.endswith(".image")][0]
        driver.execute_script("downloadAll([arguments[0]]);", image_link)
        expected = os.path.join(downloads, facts["stored"] + ".image+0_source")
        wait_for(lambda: os.path.exists(expected) and not os.path.exists(expected + ".crdownload")
                 and os.path.getsize(expected) > 0,
                 lambda: "the image download (%s holds %s)" % (downloads, os.listdir(downloads)))
        with open(expected, "rb") as got, open(facts["image"], "rb") as want:
            assert got.read() == want.read(), "the downloaded image differs from the stored one"

        # Logged in, the page has no such notice and the row's button saves the queue entry under
        # its own name (the page's script gives the link no name of its own).
        driver.get(base + "dbase-src-recent")
        assert "Log in to save job data." not in driver.page_source
        driver.find_elements(By.XPATH, "//button[text()='Save data ...']")[0].click()
        entry = os.path.join(downloads, "Source.db_" + facts["stored"])
        wait_for(lambda: os.path.exists(entry) and os.path.getsize(entry) == 40960,
                 lambda: "the queue entry download (%s holds %s)" % (downloads, os.listdir(downloads)))
        assert not os.path.exists(os.path.join(downloads, "null")), os.listdir(downloads)
        # The button saved the job's files beside it; dropped on the panel of a store that lost
        # the job, the saved entry brings back the entry and every file, as they were.
        saved = {facts["image"]: facts["stored"] + ".image+0_source",
                 facts["index"]: facts["stored"] + ".index+0_data",
                 facts["data"]: facts["stored"] + ".data+0_data"}
        for name in list(saved.values()) + [facts["stored"] + ".index+1_data", facts["stored"] + ".data+1_data"]:
            path = os.path.join(downloads, name)
            wait_for(lambda: os.path.exists(path) and not os.path.exists(path + ".crdownload"),
                     lambda: "%s (%s holds %s)" % (name, downloads, os.listdir(downloads)))
        originals = {}
        for stored_file in saved:
            with open(stored_file, "rb") as f:
                originals[stored_file] = f.read()
        server.stdin.write("drop %s\n" % entry)
        server.stdin.flush()
        ready, _, _ = select.select([server.stdout], [], [], WAIT)
        assert ready, "the server did not answer the drop"
        answer = server.stdout.readline().strip()
        assert answer == "dropped 1 entries 1", answer
        for stored_file, content in originals.items():
            assert os.path.exists(stored_file), stored_file + " is not back after the drop"
            with open(stored_file, "rb") as f:
                assert f.read() == content, stored_file + " differs after the drop"

        driver.get(base + "dbase-out-queued")
        assert "Layout <b>bold</b>" in [td.text for td in driver.find_elements(By.TAG_NAME, "td")]

        # Parameter page: the list arrives; a backup is taken, the value changed, then the backup
        # is restored through the upload and selection forms.
        driver.get(base + "parameters")
        WebDriverWait(driver, WAIT).until(EC.presence_of_element_located(
            (By.CSS_SELECTOR, "tr.parm[data-name='settings.printing.imagepreload']")))
        backup = fetch(base + "Backup-browser.zrfbk", "boss:bosspw")
        backup_path = os.path.join(work, "machine.zrfbk")
        with open(backup_path, "wb") as f:
            f.write(backup)
        fetch(base + "set_parm?Settings.Printing.ImagePreload=300", "chief:chiefpw")
        wait_for(lambda: parameter_value(facts["parameters"]).endswith("300"), "the changed value's file")

        driver.find_element(By.ID, "backup_file").send_keys(backup_path)
        driver.find_element(By.ID, "restore").click()
        WebDriverWait(driver, WAIT).until(EC.text_to_be_present_in_element(
            (By.CLASS_NAME, "navbar-brand"), "Restore from backup:"))
        for box in driver.find_elements(By.CSS_SELECTOR, "input[name^='toggle_']"):
            box.click()
        assert all(b.is_selected() for b in driver.find_elements(By.CSS_SELECTOR, "input[name^='section_']"))
        driver.find_element(By.NAME, "Restore").click()
        WebDriverWait(driver, WAIT).until(EC.text_to_be_present_in_element(
            (By.TAG_NAME, "body"), "Restore completed succesfully."))
        assert parameter_value(facts["parameters"]).endswith("100"), parameter_value(facts["parameters"])

        # Monitor pages (they ask for the developer level). Names and states are shown as text.
        dev = base.replace("http://", "http://dev:devpw@")
        driver.get(dev + "auto_monitor")
        WebDriverWait(driver, WAIT).until(EC.presence_of_element_located((By.ID, "l16")))
        cells = [td.text for td in driver.find_elements(By.TAG_NAME, "td")]
        for label in ("Slow Counter Threshold:", "Web <tension>:", "Total PDO:", "Tx- Avg / Peak:"):
            assert label in cells, (label, cells)
        assert "Kp=0.000 Ki=0.000 Kff=0.000" in cells, cells
        driver.save_screenshot(os.path.join(artefacts, "auto_monitor_page.png"))

        driver.get(dev + "pid_monitor?pid_index=0")
        WebDriverWait(driver, WAIT).until(EC.presence_of_element_located((By.ID, "l10")))
        cells = [td.text for td in driver.find_elements(By.TAG_NAME, "td")]
        assert "ZRPID monitor (Web <tension>)" in cells, cells
        assert "Loop ms:" in cells, cells
        driver.save_screenshot(os.path.join(artefacts, "pid_monitor_page.png"))

        # The phase page fills its cell from the data every 500 ms; its LOG cell switches the log.
        driver.get(dev + "phase_monitor")
        WebDriverWait(driver, WAIT).until(EC.text_to_be_present_in_element((By.ID, "l0"), "<i>Idle</i>"))
        assert "<b>Feed</b>:" in [td.text for td in driver.find_elements(By.TAG_NAME, "td")]
        log = driver.find_element(By.XPATH, "//td[contains(., 'LOG')]")
        assert log.get_attribute("class") == "off"
        log.click()
        # The cell's request ends with the page shown again: a cell may go stale while it is read.
        WebDriverWait(driver, WAIT, ignored_exceptions=(StaleElementReferenceException,)).until(
            lambda d: d.find_element(By.XPATH, "//td[contains(., 'LOG')]").get_attribute("class") == "on")
        driver.save_screenshot(os.path.join(artefacts, "phase_monitor_page.png"))

        cross_origin_pages_do_not_act(driver, base, facts)
        print("browser test passed; screenshot in %s" % artefacts)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        server.stdin.close()
        try:
            server.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
