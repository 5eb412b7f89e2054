"""Reads zendro-host's metrics endpoint and parses it with the Prometheus
text-format parser of Debian's python3-prometheus-client; prints one line
per family ("TYPE name type") and per sample ("name{k=v,...} value"), sorted,
for the test to check. Exits 3 when the text does not parse.

Usage: metrics_client.py URL"""
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

with urllib.request.urlopen(sys.argv[1], timeout=10) as response:
    content_type = response.headers.get("Content-Type", "")
    text = response.read().decode("utf-8")

lines = ["CONTENT-TYPE " + content_type]
try:
    for family in text_string_to_metric_families(text):
        lines.append("TYPE %s %s" % (family.name, family.type))
        for sample in family.samples:
            labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items()))
            lines.append("%s{%s} %g" % (sample.name, labels, sample.value))
except ValueError as error:
    print("PARSE-ERROR", error)
    sys.exit(3)
print("\n".join(sorted(lines)))
