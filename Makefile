# The README's commands. Each target first installs what it needs.
.PHONY: all build test demo clean

all: build

build:
	scripts/deps.sh build
	cmake --preset default
	cmake --build --preset default

test:
	scripts/deps.sh build test
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

demo: build
	scripts/demo.sh build/default

clean:
	rm -rf build
