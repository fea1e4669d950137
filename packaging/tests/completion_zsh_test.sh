#!/usr/bin/env bash
# Runs completion_zsh_test.zsh in a zsh without start-up files, or skips when there is no zsh.
# Usage: completion_zsh_test.sh COMPLETION_DIR
command -v zsh >/dev/null || { echo "SKIPPED: zsh is missing (scripts/install-deps.sh installs it)"; exit 77; }
exec zsh -f "$(dirname "$0")/completion_zsh_test.zsh" "$@"
