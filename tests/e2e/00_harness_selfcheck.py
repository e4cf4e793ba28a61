"""The binary exists and the harness can run it; every later scenario
relies on this much."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

harness.check(os.access(harness.BIN, os.X_OK), "postern binary missing: " + harness.BIN)
print("ok")
