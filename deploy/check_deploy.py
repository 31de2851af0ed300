#!/usr/bin/python3
"""Checks the deployment files as far as this machine can without a container engine or
a cluster: the Kubernetes manifests parse as YAML and carry the fields Kubernetes
requires and the ones this service relies on; the Containerfile copies files that
`cmake --install` makes, installs the Debian packages of every library they load, runs
as a non-root user and checks /healthz.

    check_deploy.py BUILD_DIR
"""
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = None
# Packages every debian:12-slim image has (apt itself needs them).
BASE_PACKAGES = {"libc6", "libgcc-s1", "libstdc++6"}


def manifests():
    docs = []
    for path in sorted(glob.glob(os.path.join(HERE, "kubernetes", "*.yaml"))):
        with open(path) as f:
            docs += [(os.path.basename(path), d) for d in yaml.safe_load_all(f) if d]
    return docs


def containerfile():
    """The Containerfile as (instruction, argument text) pairs, continuations joined."""
    with open(os.path.join(HERE, "Containerfile")) as f:
        text = re.sub(r"\\\n", " ", f.read())
    steps = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            word, _, rest = line.partition(" ")
            steps.append((word.upper(), rest.strip()))
    return steps


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.docs = manifests()
        self.by_kind = {}
        for name, doc in self.docs:
            self.by_kind.setdefault(doc.get("kind"), []).append(doc)

    def test_every_object_has_what_kubernetes_requires(self):
        self.assertTrue(self.docs)
        for name, doc in self.docs:
            for field in ("apiVersion", "kind", "metadata"):
                self.assertIn(field, doc, name)
            self.assertRegex(doc["metadata"].get("name", ""), r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
        self.assertEqual(sorted(self.by_kind), ["Deployment", "HorizontalPodAutoscaler", "Service"])

    def test_deployment(self):
        (deployment,) = self.by_kind["Deployment"]
        self.assertEqual(deployment["apiVersion"], "apps/v1")
        spec = deployment["spec"]
        template = spec["template"]
        labels = template["metadata"]["labels"]
        for key, value in spec["selector"]["matchLabels"].items():
            self.assertEqual(labels.get(key), value, "the selector must match the pods")
        pod = template["spec"]
        self.assertTrue(pod["securityContext"]["runAsNonRoot"])
        (container,) = pod["containers"]
        for field in ("name", "image"):
            self.assertIn(field, container)
        ports = {p["name"]: p["containerPort"] for p in container["ports"]}
        args = dict(a.lstrip("-").split("=", 1) for a in container["args"])
        self.assertEqual(int(args["listen"].rsplit(":", 1)[1]), ports["http"])
        probe = container["readinessProbe"]["httpGet"]
        self.assertEqual(probe["path"], "/healthz")
        self.assertIn(probe["port"], (ports["http"], "http"))
        # Requests and limits exist and agree with each other.
        resources = container["resources"]
        for field in ("cpu", "memory"):
            self.assertIn(field, resources["requests"])
        self.assertIn("memory", resources["limits"])
        mebi = lambda q: int(q[:-2]) * (1024 if q.endswith("Gi") else 1)
        self.assertLessEqual(mebi(resources["requests"]["memory"]),
                             mebi(resources["limits"]["memory"]))
        # The limit holds every worker at its memory budget, and the service itself.
        budget = args["memory-budget"]
        budget_mebi = int(budget[:-1]) * {"M": 1, "G": 1024}[budget[-1]]
        self.assertGreaterEqual(mebi(resources["limits"]["memory"]),
                                int(args["workers"]) * budget_mebi + 32)
        # A preStop pause, and a grace period that holds it and the longest request.
        pause = container["lifecycle"]["preStop"]["exec"]["command"]
        self.assertEqual(pause[0], "sleep")
        longest = 2 * int(args["request-timeout"]) + int(pause[1])
        self.assertGreaterEqual(pod["terminationGracePeriodSeconds"], longest)
        # The token file is where the Secret is mounted.
        mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
        volumes = {v["name"]: v for v in pod["volumes"]}
        token_dir = os.path.dirname(args["token-file"])
        (token_volume,) = [n for n, path in mounts.items() if path == token_dir]
        self.assertIn("secretName", volumes[token_volume]["secret"])
        # subject-serve refuses a token file that others may read or write; the group
        # that may read it is the pod's.
        self.assertEqual(volumes[token_volume]["secret"]["defaultMode"] & 0o007, 0)
        if volumes[token_volume]["secret"]["defaultMode"] & 0o070:
            self.assertEqual(pod["securityContext"]["fsGroup"],
                             pod["securityContext"]["runAsGroup"])
        # With a read-only root, uploads need a writable /tmp.
        if container["securityContext"].get("readOnlyRootFilesystem"):
            self.assertIn("/tmp", mounts.values())

    def test_service_and_autoscaler_point_at_the_deployment(self):
        (deployment,) = self.by_kind["Deployment"]
        (service,) = self.by_kind["Service"]
        (hpa,) = self.by_kind["HorizontalPodAutoscaler"]
        labels = deployment["spec"]["template"]["metadata"]["labels"]
        for key, value in service["spec"]["selector"].items():
            self.assertEqual(labels.get(key), value)
        container = deployment["spec"]["template"]["spec"]["containers"][0]
        names = {p["name"] for p in container["ports"]}
        numbers = {p["containerPort"] for p in container["ports"]}
        for port in service["spec"]["ports"]:
            self.assertIn("port", port)
            self.assertTrue(port["targetPort"] in names or port["targetPort"] in numbers)
        self.assertEqual(hpa["apiVersion"], "autoscaling/v2")
        target = hpa["spec"]["scaleTargetRef"]
        self.assertEqual((target["kind"], target["name"]),
                         ("Deployment", deployment["metadata"]["name"]))
        self.assertLessEqual(hpa["spec"]["minReplicas"], hpa["spec"]["maxReplicas"])
        (metric,) = hpa["spec"]["metrics"]
        self.assertEqual(metric["resource"]["name"], "cpu")
        self.assertIn("averageUtilization", metric["resource"]["target"])


class ContainerfileTest(unittest.TestCase):
    def setUp(self):
        self.steps = containerfile()

    def args(self, instruction):
        return [rest for word, rest in self.steps if word == instruction]

    def test_base_user_and_health_check(self):
        self.assertEqual(self.args("FROM"), ["debian:12-slim"])
        (user,) = self.args("USER")
        self.assertNotIn(user.split(":")[0], ("0", "root"))
        (check,) = self.args("HEALTHCHECK")
        self.assertIn("http://127.0.0.1:7000/healthz", check)
        (cmd,) = self.args("CMD")
        self.assertIn("0.0.0.0:7000", cmd)
        self.assertIn("--token-file", cmd)

    def test_copies_what_the_install_makes_with_the_packages_it_needs(self):
        packages = set()
        for run in self.args("RUN"):
            words = shlex.split(run)
            if "install" in words:
                packages |= {w for w in words[words.index("install") + 1:]
                             if not w.startswith("-") and w not in ("&&", "rm")}
                packages -= {"/var/lib/apt/lists/*"}
        with tempfile.TemporaryDirectory() as tmp:
            stage = os.path.join(tmp, "stage")
            subprocess.run(["cmake", "--install", BUILD, "--prefix", stage], check=True,
                           stdout=subprocess.DEVNULL)
            copied = []
            for copy in self.args("COPY"):
                sources = copy.split()[:-1]
                for source in sources:
                    path = os.path.join(tmp, source)
                    self.assertTrue(os.path.exists(path), source + " is not installed")
                    copied.append(path)
            programs = [p for p in copied
                        if os.path.basename(p) in ("subject-serve", "subject-worker")]
            self.assertEqual(sorted(os.path.basename(p) for p in programs),
                             ["subject-serve", "subject-worker"])
            for program in programs:
                resolved = subprocess.run(["ldd", program], check=True, capture_output=True,
                                          text=True).stdout
                needed = subprocess.run(["readelf", "-d", program], check=True,
                                        capture_output=True, text=True).stdout
                for library in re.findall(r"\(NEEDED\).*\[(.+)\]", needed):
                    if library == "libonnxruntime.so.1":
                        self.assertTrue(any(p.endswith("/" + library) for p in copied))
                        continue
                    path = re.search(r"^\s*%s => (\S+)" % re.escape(library), resolved,
                                     re.M).group(1)
                    package = self.owner(path)
                    self.assertTrue(package in packages or package in BASE_PACKAGES,
                                    "%s needs %s from %s, which the Containerfile does not "
                                    "install" % (os.path.basename(program), library, package))

    @staticmethod
    def owner(path):
        """The Debian package that holds `path` (under /lib or /usr/lib, as merged)."""
        candidates = [path, os.path.realpath(path)]
        for p in list(candidates):
            if p.startswith("/usr/lib/"):
                candidates.append(p[len("/usr"):])
            elif p.startswith("/lib/"):
                candidates.append("/usr" + p)
        for p in candidates:
            found = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
            if found.returncode == 0:
                return found.stdout.split(":")[0]
        raise AssertionError("no Debian package holds " + path)


if __name__ == "__main__":
    BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
