#!/usr/bin/python3
"""subject-serve's page in headless Chromium, driven by Selenium: a photo picked with the
file field comes back as a cut-out whose canvas pixels are checked, a text file shows the
service's own message, and a screenshot of both is kept in OUT_DIR/serve_page.png.

    page_test.py SUBJECT_SERVE SUBJECT_WORKER PHOTOS_DIR OUT_DIR
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from serve_process import Serve, read_png

SERVE = WORKER = PHOTOS = OUT_DIR = None
NOT_A_PICTURE = ("This is not a picture this service opens (JPEG, PNG, WebP, GIF, TIFF, "
                 "HEIC or AVIF).")


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(SERVE, ["--worker", WORKER, "--workers", "1"])
        cls.profile = tempfile.mkdtemp(prefix="serve-page-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,1000",
                     "--user-data-dir=" + cls.profile]:
            options.add_argument(flag)
        try:
            cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                          options=options)
        except Exception:
            cls.serve.close()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
            assert cls.serve.stop() == 0, cls.serve.log()
        finally:
            cls.serve.close()
            shutil.rmtree(cls.profile, ignore_errors=True)

    def wait_for_card(self, name, states=("done", "error")):
        """The result card of the file `name`, once it has reached one of `states`."""
        def card(driver):
            for element in driver.find_elements(By.CSS_SELECTOR, "#results .card"):
                if (element.find_element(By.CSS_SELECTOR, ".name").text == name and
                        element.get_attribute("data-state") in states):
                    return element
            return None
        return WebDriverWait(self.driver, 180, poll_frequency=0.1).until(card)

    def test_photo_and_error_in_the_page(self):
        d = self.driver
        d.get("http://127.0.0.1:%d/" % self.serve.port)
        self.assertEqual(d.title, "Cut out the subject")

        # The file field is the first stop of the keyboard.
        d.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
        self.assertEqual(d.switch_to.active_element.get_attribute("id"), "files")

        # A photo: the canvas holds the cut-out's own alpha, pixel for pixel.
        cat = os.path.abspath(os.path.join(PHOTOS, "chelsea.png"))
        d.find_element(By.ID, "files").send_keys(cat)
        card = self.wait_for_card("chelsea.png")
        self.assertEqual(card.get_attribute("data-state"), "done",
                         card.find_element(By.CSS_SELECTOR, ".error").text)
        with open(cat, "rb") as f:
            status, _, cutout = self.serve.request("POST", "/v1/cut", f.read())
        self.assertEqual(status, 200)
        width, height, _, pixels = read_png(cutout)
        alpha = json.loads(d.execute_script("""
            const canvas = arguments[0].querySelector("canvas.cutout");
            const data = canvas.getContext("2d").getImageData(
                0, 0, canvas.width, canvas.height).data;
            const alpha = [];
            for (let i = 3; i < data.length; i += 4) alpha.push(data[i]);
            return JSON.stringify([canvas.width, canvas.height, alpha]);""", card))
        self.assertEqual(alpha[:2], [width, height])
        self.assertEqual(bytes(alpha[2]), pixels[3::4])
        # The top corners are background (clear), the cat's middle is subject (opaque).
        for x, y, want in [(0, 0, 0), (width - 1, 0, 0), (width // 2, height // 2, 255)]:
            self.assertEqual(alpha[2][y * width + x], want, (x, y))
        link = card.find_element(By.CSS_SELECTOR, "a.download")
        self.assertEqual(link.get_attribute("download"), "chelsea-cutout.png")
        self.assertTrue(link.get_attribute("href").startswith("blob:"))

        # A text file: the service's message, as it gave it.
        text = os.path.abspath(os.path.join(OUT_DIR, "notes.txt"))
        with open(text, "w") as f:
            f.write("these are notes, not a photo\n")
        d.find_element(By.ID, "files").send_keys(text)
        card = self.wait_for_card("notes.txt")
        self.assertEqual(card.get_attribute("data-state"), "error")
        self.assertEqual(card.find_element(By.CSS_SELECTOR, ".error").text, NOT_A_PICTURE)

        # Nothing was fetched from anywhere but this service.
        origins = d.execute_script("""
            return performance.getEntriesByType("resource").map(e => new URL(e.name).origin)
                .filter(o => o !== location.origin && o !== "null");""")
        self.assertEqual(origins, [])

        shot = os.path.abspath(os.path.join(OUT_DIR, "serve_page.png"))
        self.assertTrue(d.save_screenshot(shot))
        print("screenshot: " + shot)

        # On a phone's width: one column, nothing wider than the screen.
        d.set_window_size(412, 915)
        self.assertLessEqual(d.execute_script(
            "return document.documentElement.scrollWidth - window.innerWidth;"), 0)
        shot = os.path.abspath(os.path.join(OUT_DIR, "serve_page_phone.png"))
        self.assertTrue(d.save_screenshot(shot))
        print("screenshot: " + shot)


if __name__ == "__main__":
    SERVE, WORKER, PHOTOS, OUT_DIR = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
