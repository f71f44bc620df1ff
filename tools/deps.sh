# Sourced by the other scripts: installs the Debian packages the build needs
# when some are missing, or says clearly why it cannot.
# The library alone needs ostrim_library_packages, its default build also
# ostrim_gen_packages; tests, benchmarks and the consumer checks need the
# rest (python3: the Python peer's tests; mypy: the type check of the
# generated Python).
ostrim_library_packages="cmake g++ make libtinyxml2-dev"
# The interface generator ostrim-gen, built by default: its command line
# and formatting libraries, needed at build time only.
ostrim_gen_packages="libcli11-dev libfmt-dev"
# The remote tests make test hosts (network namespaces with their own sshd,
# faults through nftables, delay through vde_switch and wirefilter).
ostrim_remote_packages="openssh-server openssh-client iproute2 nftables vde-switch vde-wirefilter"
# The cluster tests make a Slurm controller and one slurmd per test host,
# authenticated by a munged of their own.
ostrim_cluster_packages="slurm-wlm slurm-client munge"
ostrim_packages="$ostrim_library_packages $ostrim_gen_packages libgtest-dev libgmock-dev libbenchmark-dev pkg-config python3 mypy $ostrim_remote_packages $ostrim_cluster_packages"

# ostrim_install_deps [package...]: the given packages, by default all of
# ostrim_packages.
ostrim_install_deps() {
    local wanted="${*:-$ostrim_packages}"
    local missing=""
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
            || missing="$missing $pkg"
    done
    [ -z "$missing" ] && return 0
    echo "Installing missing packages:$missing"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "error: packages$missing are missing and this user cannot install them" >&2
            echo "       (run as root, or install them with apt-get first)" >&2
            return 1
        fi
    fi
    if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing; }; then
        echo "error: could not install$missing with apt-get" >&2
        return 1
    fi
}

ostrim_configure_and_build() {
    local build_dir="$1"
    shift
    cmake -S "$ostrim_root" -B "$build_dir" "$@" || return 1
    cmake --build "$build_dir" -j "${OSTRIM_BUILD_JOBS:-$(nproc)}" || return 1
}
