#!/usr/bin/python3
"""statusReceiver's page in headless Chromium: log in, read the overview,
filter and sort it, open a machine. Run by receiver_web_tests against a
server it seeded; exit 0 when every check held."""

import argparse
import os
import sys

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,1000", "--lang=en-US"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, what, got, expected):
        if got != expected:
            self.failures.append(f"{what}: got {got!r}, expected {expected!r}")


def click_and_load(driver, element):
    """Clicks a link or button and waits for the page it leads to."""
    old = driver.find_element(By.TAG_NAME, "html")
    element.click()

    def old_page_gone(_):
        # While the new page replaces the old one, chromedriver may answer
        # for the old element with a plain inspector error ("Node with given
        # id does not belong to the document") rather than a stale element.
        try:
            old.is_enabled()
            return False
        except WebDriverException:
            return True

    WebDriverWait(driver, 30).until(old_page_gone)
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return document.readyState") == "complete")


def rows(driver):
    return [(r.get_attribute("data-serial"), r.get_attribute("data-state"))
            for r in driver.find_elements(By.CSS_SELECTOR, "#machines tbody tr")]


def no_alert(driver):
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password-file", required=True)
    parser.add_argument("--expect", required=True, help="SERIAL=state,...")
    parser.add_argument("--script-customer", required=True)
    parser.add_argument("--chart-points", type=int, required=True)
    parser.add_argument("--entry", required=True)
    parser.add_argument("--screenshots", help="folder for web-overview.png and web-machine.png")
    args = parser.parse_args()
    with open(args.password_file, encoding="utf-8") as f:
        password = f.readline().rstrip("\r\n")
    expected = dict(pair.split("=", 1) for pair in args.expect.split(","))
    check = Checks()
    driver = browser()
    try:
        # Without a session the overview leads to the login.
        driver.get(args.url + "/")
        check.equal("page without a session", driver.current_url, args.url + "/login")
        driver.find_element(By.NAME, "user").send_keys(args.user)
        driver.find_element(By.NAME, "password").send_keys(password)
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "form.login button"))
        check.equal("page after the login", driver.current_url, args.url + "/")

        # Every machine with its state; the script in a customer's name is text.
        check.equal("machines and states", dict(rows(driver)), expected)
        customers = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#machines td.customer")]
        check.equal("the script customer shown as text", args.script_customer in customers, True)
        check.equal("no alert opened", no_alert(driver), True)
        for state in set(expected.values()):
            count = driver.find_element(By.ID, "count-" + state).text
            check.equal("count of " + state, int(count), list(expected.values()).count(state))

        # Filter by state, then by customer, then search.
        Select(driver.find_element(By.NAME, "state")).select_by_value("silent")
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "form.filter button"))
        check.equal("filtered by state silent", [s for s, _ in rows(driver)],
                    [s for s, st in expected.items() if st == "silent"])
        Select(driver.find_element(By.NAME, "state")).select_by_value("")
        Select(driver.find_element(By.NAME, "customer")).select_by_visible_text(args.script_customer)
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "form.filter button"))
        check.equal("filtered by the script customer at " + driver.current_url, len(rows(driver)), 1)
        Select(driver.find_element(By.NAME, "customer")).select_by_value("")
        search = driver.find_element(By.NAME, "q")
        search.clear()
        search.send_keys("late")
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "form.filter button"))
        check.equal("searched for late", [s for s, _ in rows(driver)], ["LATE-2"])

        # Sorting by a column's heading, then the other way round.
        driver.get(args.url + "/")
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "th a[data-sort=serial]"))
        serials = [s for s, _ in rows(driver)]
        check.equal("sorted by serial", serials, sorted(expected))
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "th a[data-sort=serial]"))
        check.equal("sorted by serial, descending", [s for s, _ in rows(driver)], sorted(expected, reverse=True))
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "th a[data-sort=state]"))
        check.equal("sorted by state, the silent first", rows(driver)[0][1], "silent")
        driver.get(args.url + "/")
        if args.screenshots:
            os.makedirs(args.screenshots, exist_ok=True)
            driver.save_screenshot(os.path.join(args.screenshots, "web-overview.png"))

        # A machine: its chart and its archive's entries.
        click_and_load(driver, driver.find_element(By.LINK_TEXT, "UP-1"))
        check.equal("machine page", driver.find_element(By.ID, "serial").text, "UP-1")
        chart = driver.find_element(By.ID, "size-chart")
        check.equal("chart points", len(chart.find_elements(By.CSS_SELECTOR, "circle.point")), args.chart_points)
        check.equal("chart drawn", chart.size["width"] > 500 and chart.size["height"] > 100, True)
        entries = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#entry-list td.entry")]
        check.equal("archive entry listed", args.entry in entries, True)
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "web-machine.png"))

        # The script customer's machine page shows the name as text.
        driver.get(args.url + "/")
        silent = [s for s, st in expected.items() if st == "silent"][0]
        click_and_load(driver, driver.find_element(By.LINK_TEXT, silent))
        check.equal("customer on the machine page", driver.find_element(By.ID, "customer").text, args.script_customer)
        check.equal("no alert on the machine page", no_alert(driver), True)

        # Logged out, the overview leads to the login again.
        click_and_load(driver, driver.find_element(By.CSS_SELECTOR, "header form button"))
        driver.get(args.url + "/")
        check.equal("page after the logout", driver.current_url, args.url + "/login")
    except Exception:
        for failure in check.failures:
            print("FAILED:", failure)
        print("at", driver.current_url)
        print(driver.page_source[:3000])
        raise
    finally:
        driver.quit()
    for failure in check.failures:
        print("FAILED:", failure)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
