"""What `scripts/demo.sh` runs: a tour of what the installed module can do today."""

import lorvik


def main() -> None:
    print(f"lorvik imported from {lorvik.__file__}")
    print(f"debug build: {lorvik.DEBUG_MODE}")
    print(f"process clock: {lorvik.now_ns()} ns since the epoch")
    print("The scheduler, workers and clients are not built yet; this demo shows the core module only.")


if __name__ == "__main__":
    main()
