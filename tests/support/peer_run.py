"""What the checks that judge plughost's output by peer tools share: the
command line (PLUGHOST PLUGIN_DIR), a work folder, plughost run with the main
edition, fitsverify, and the failures gathered until the end.

A script in a folder beside this one imports it as

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support'))
    from peer_run import PeerRun
"""
import os
import shutil
import subprocess
import sys
import tempfile


class PeerRun:
    def __init__(self, prefix):
        self.plughost, plugins = sys.argv[1], sys.argv[2]
        self.plugin = os.path.join(plugins, 'Starvane.8bi')
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.failures = []

    def check(self, name, ok, why):
        if not ok:
            self.failures.append('%s: %s' % (name, why))

    def path(self, name):
        return os.path.join(self.work, name)

    def run(self, *args):
        """plughost with these arguments and the plug-in (info reads headers and takes none)."""
        tail = [] if args[0] == 'info' else ['--plugin', self.plugin]
        return subprocess.run([self.plughost, *args, *tail], capture_output=True, text=True)

    @staticmethod
    def fitsverify(p):
        return subprocess.run(['fitsverify', '-q', p], capture_output=True, text=True).stdout.strip()

    def verified(self, name, p):
        out = self.fitsverify(p)
        self.check(name, 'verification OK' in out, 'fitsverify: ' + out)

    def finish(self, summary):
        """Every failure and exit 1 (the work folder kept to look into), or the summary."""
        if self.failures:
            print('\n'.join(self.failures))
            sys.exit(1)
        shutil.rmtree(self.work)
        print(summary)
