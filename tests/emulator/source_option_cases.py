# SPDX-License-Identifier: MIT
"""Values of --tone, --noise, --seed and --source-file with what kelvra-host and kelvra-emulate
both must answer: test_kelvra_host.py and test_kelvra_emulate.py run each case through their
program, so the two command lines cannot drift apart."""

TONE = "OFFSET[,DBFS], OFFSET -5M to 5M (Hz) and DBFS -150 to 0, e.g. 250k,-20"
NOISE = "off, or -150 to 0 dBFS"
SEED = "a whole number from 0 to 18446744073709551615"

# (arguments, the text after "PROGRAM: " of the one line on stderr; None: taken). A refused
# value ends the program with exit status 2.
CASES = [
    (["--tone", "5.1M"], f"invalid value '5.1M' for --tone: {TONE}"),
    (["--tone", "250k,0.5"], f"invalid value '250k,0.5' for --tone: {TONE}"),
    (["--tone", "250k,-151"], f"invalid value '250k,-151' for --tone: {TONE}"),
    (["--tone", "250k,"], f"invalid value '250k,' for --tone: {TONE}"),
    (["--noise", "-200"], f"invalid value '-200' for --noise: {NOISE}"),
    (["--noise", "1"], f"invalid value '1' for --noise: {NOISE}"),
    (["--seed", "1.5"], f"invalid value '1.5' for --seed: {SEED}"),
    (["--seed", "-1"], f"invalid value '-1' for --seed: {SEED}"),
    (["--seed", "18446744073709551616"],
     f"invalid value '18446744073709551616' for --seed: {SEED}"),
    (["--source-file", ""], "invalid value '' for --source-file: empty path"),
    # The edges of every range.
    (["--tone", "5M,0", "--tone", "-5M,-150", "--noise", "off", "--seed", "18446744073709551615"],
     None),
    (["--tone", "1.5", "--noise", "-150", "--seed", "0"], None),
]
