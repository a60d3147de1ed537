"""python -m tavro_packet: see tavro_packet.cli."""

import sys

from .cli import main

sys.exit(main())
