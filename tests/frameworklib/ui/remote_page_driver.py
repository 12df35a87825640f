#!/usr/bin/env python3
"""The remote display page in headless Chromium, driven by Selenium for a test: one command a
line on stdin, one answer a line on stdout.

    remote_page_driver.py <page url> <profile folder>

First line out: "ready" once the page has shown its first frame, or "skip <why>" when Selenium,
Chromium or its driver is missing. Commands (points in the page's viewport pixels; BUTTON is
left, middle or right, left when not given):
    press X Y [BUTTON] | release [BUTTON] | click X Y [BUTTON]   -> "ok"
    settle      -> "ok" once every request the page has made so far is answered
    note shown  -> "<left> <top> <right> <bottom> <viewport width> <viewport height> <text>"
                   once the page's note says something, or "none"
    note gone   -> "gone" once the note is empty, or "still <text>"
Every wait is bounded by WAIT seconds.
"""
import os
import shutil
import sys
import time

WAIT = 20


def out(line):
    sys.stdout.write(line.replace("\n", " ") + "\n")
    sys.stdout.flush()


try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.actions.mouse_button import MouseButton
except ImportError:
    out("skip python3-selenium is not installed")
    sys.exit(0)


def find(*names):
    for n in names:
        path = shutil.which(n) or (n if os.path.exists(n) else None)
        if path:
            return path
    return None


def wait_for(check):
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    return None


def button(words):
    return {"left": MouseButton.LEFT, "middle": MouseButton.MIDDLE,
            "right": MouseButton.RIGHT}[words[0] if words else "left"]


def main():
    url, profile = sys.argv[1], sys.argv[2]
    chrome = find("chromium", "chromium-browser", "/usr/bin/chromium")
    driver_program = find("chromedriver", "/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver")
    if not chrome or not driver_program:
        out("skip chromium or chromedriver is not installed")
        return
    options = webdriver.ChromeOptions()
    options.binary_location = chrome
    # A window smaller than the panel's picture, as a laptop's.
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,800", "--no-proxy-server", "--user-data-dir=" + profile):
        options.add_argument(arg)
    try:
        driver = webdriver.Chrome(service=Service(driver_program), options=options)
    except WebDriverException as e:
        out("skip the browser does not start here: %s" % e.msg)
        return
    try:
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        driver.get(url)
        if not wait_for(lambda: driver.execute_script("return document.getElementById('screen').naturalWidth > 0")):
            out("error the page shows no frame")
            return
        out("ready")

        def pointer(*steps):
            actions = ActionBuilder(driver)
            for step in steps:
                step(actions.pointer_action)
            actions.perform()

        def note():
            return driver.execute_script(
                "var n = document.getElementById('note'), r = n.getBoundingClientRect();"
                "return [r.left, r.top, r.right, r.bottom, window.innerWidth, window.innerHeight,"
                "        n.textContent];")

        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "quit":
                break
            if words[0] in ("press", "click"):
                x, y = int(words[1]), int(words[2])
                b = button(words[3:])
                steps = [lambda p: p.move_to_location(x, y), lambda p: p.pointer_down(b)]
                if words[0] == "click":
                    steps.append(lambda p: p.pointer_up(b))
                pointer(*steps)
                out("ok")
            elif words[0] == "release":
                b = button(words[1:])
                pointer(lambda p: p.pointer_up(b))
                out("ok")
            elif words[0] == "settle":
                # The page sends its requests one at a time, each chained on `sent`.
                try:
                    driver.execute_async_script("sent.then(arguments[arguments.length - 1]);")
                    out("ok")
                except WebDriverException:
                    out("error the page's requests are not answered")
            elif words[:2] == ["note", "shown"]:
                shown = wait_for(lambda: (lambda n: n if n[6] else None)(note()))
                out(" ".join(str(round(v)) for v in shown[:6]) + " " + shown[6] if shown else "none")
            elif words[:2] == ["note", "gone"]:
                out("gone" if wait_for(lambda: not note()[6]) else "still " + note()[6])
            else:
                out("error unknown command " + line.strip())
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
