// Writes the fuzzer's seeds, one file for each case of the conversion's
// table, into the folder given: a first byte of 0 (no cuts), then the input.

#include "../cases.hpp"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: conversion_seeds FOLDER\n");
        return 2;
    }
    for (const cases::Case& c : cases::table) {
        std::ofstream seed(std::string(argv[1]) + "/" + c.label, std::ios::binary);
        seed.put('\0');
        seed.write(c.input.data(), static_cast<std::streamsize>(c.input.size()));
        if (!seed.flush()) {
            (void)std::fprintf(stderr, "conversion_seeds: cannot write %s/%s\n", argv[1], c.label);
            return 1;
        }
    }
    return 0;
}
