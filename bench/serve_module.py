"""bench/serve as a module, for the benchmarks beside it (serve_site.py, serve_http_attack.py):
its processes, /proc readings, gateway and scrape helpers, as `sb`."""
import importlib.machinery
import importlib.util
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def load_serve_bench():
    path = os.path.join(HERE, "serve")
    loader = importlib.machinery.SourceFileLoader("serve_bench", path)
    spec = importlib.util.spec_from_loader("serve_bench", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


sb = load_serve_bench()
