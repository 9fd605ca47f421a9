#!/usr/bin/python3
"""RabbitMQ clusters of the tests' own, through scripts/start-rabbitmq-cluster.

    rabbitmq_cluster_test.py SCRIPT cluster   3 nodes: guest logs in on each, an exchange declared
                                              on node 1 is there on node 3, a message published on
                                              node 2 reaches a queue of node 3; node 2 killed and
                                              started again rejoins; --stop, with node 3 frozen,
                                              leaves no process, folder or port, and the shared
                                              node answers
    rabbitmq_cluster_test.py SCRIPT orphans   the nodes of a run whose owner is gone, and of a run
                                              whose start was killed half-way, are cleaned up
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pika

SHARED_PORT = 5672
NODE_LINE = re.compile(r"^node=(\S+) amqp_port=(\d+) dist_port=(\d+) pid=(\d+)$")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def connect(port):
    return pika.BlockingConnection(pika.ConnectionParameters(
        host="127.0.0.1", port=port, credentials=pika.PlainCredentials("guest", "guest"),
        connection_attempts=3, retry_delay=1, socket_timeout=30, stack_timeout=60,
        blocked_connection_timeout=60))


def node_processes(names):
    """Processes whose environment names one of the nodes (epmd serves every node: not counted)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm != "epmd" and any(f"RABBITMQ_NODENAME={n}".encode() in env for n in names):
            found.append(f"{entry} ({comm})")
    return found


def wait_until(what, predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {seconds} s")
        time.sleep(0.2)


def shared_node_answers():
    connection = connect(SHARED_PORT)
    try:
        connection.channel().exchange_declare("amq.fanout", passive=True)
    finally:
        connection.close()


def start_cluster(script, *args):
    began = time.monotonic()
    result = subprocess.run([script, *args], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=480)
    elapsed = time.monotonic() - began
    sys.stderr.write(result.stderr)
    check(result.returncode == 0, f"{script} {' '.join(args)} exited with {result.returncode}")
    lines = result.stdout.splitlines()
    nodes = [NODE_LINE.match(line) for line in lines if line.startswith("node=")]
    check(all(nodes), f"a node line does not read name, ports and pid: {result.stdout!r}")
    state = [line[len("state_dir="):] for line in lines if line.startswith("state_dir=")]
    check(len(state) == 1, f"no state_dir line: {result.stdout!r}")
    check(any(line.startswith("stop: ") and line.endswith(f"--stop {state[0]}") for line in lines),
          f"no stop line: {result.stdout!r}")
    print(f"started {len(nodes)} node(s) in {elapsed:.1f} s")
    return [{"name": m[1], "amqp_port": int(m[2]), "dist_port": int(m[3]), "pid": int(m[4])}
            for m in nodes], state[0]


def ctl(state_dir, node, *args):
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(state_dir, "home"), "LANG": "C.UTF-8",
           "LC_ALL": "C.UTF-8", "RABBITMQ_CTL_DIST_PORT_MIN": "0", "RABBITMQ_CTL_DIST_PORT_MAX": "0",
           "RABBITMQ_CTL_ERL_ARGS": "-kernel net_ticktime 5 -kernel net_setuptime 2"}
    result = subprocess.run(["/usr/lib/rabbitmq/bin/rabbitmqctl", "-n", node["name"], "-q", *args],
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    check(result.returncode == 0, f"rabbitmqctl -n {node['name']} {' '.join(args)}: "
                                  f"{result.returncode} {result.stderr.strip()}")
    return result.stdout


def environment_names(pid, name):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"RABBITMQ_NODENAME={name}".encode() in f.read().split(b"\0")
    except OSError:
        return False


def cluster_case(script):
    shared_node_answers()
    nodes, state_dir = start_cluster(script, "3")
    names = [n["name"] for n in nodes]
    stopped = False
    try:
        check(len(nodes) == 3, f"{len(nodes)} node lines")
        ports = [n["amqp_port"] for n in nodes] + [n["dist_port"] for n in nodes]
        check(len(set(ports)) == 6 and SHARED_PORT not in ports, f"ports {ports}")
        for node in nodes:
            check(environment_names(node["pid"], node["name"]),
                  f"pid {node['pid']} is not the process of {node['name']}")
        with open(os.path.join(state_dir, "cluster.json")) as f:
            check([n["name"] for n in json.load(f)["nodes"]] == names, "cluster.json nodes")

        status = json.loads(ctl(state_dir, nodes[2], "cluster_status", "--formatter", "json"))
        check(sorted(status["running_nodes"]) == sorted(names),
              f"running nodes seen from node 3: {status['running_nodes']}")
        for node in nodes:
            ticktime = ctl(state_dir, node, "eval", "net_kernel:get_net_ticktime().").strip()
            check(ticktime == "5", f"{node['name']}: net_ticktime {ticktime}")
            setuptime = ctl(state_dir, node, "eval", "application:get_env(kernel, net_setuptime).")
            check(setuptime.strip() == "{ok,2}", f"{node['name']}: net_setuptime {setuptime}")

        # guest/guest from 127.0.0.1 on every node.
        connections = [connect(n["amqp_port"]) for n in nodes]
        try:
            exchange = f"tg-cluster-test-{os.getpid()}"
            connections[0].channel().exchange_declare(exchange, "fanout", durable=False)

            on_third = connections[2].channel()
            on_third.exchange_declare(exchange, "fanout", passive=True)
            # The passive check can fail: an exchange nobody declared is not found on node 3.
            try:
                connections[2].channel().exchange_declare(f"{exchange}-never", "fanout",
                                                          passive=True)
                raise Failure("an undeclared exchange was found")
            except pika.exceptions.ChannelClosedByBroker as e:
                check(e.reply_code == 404, f"passive declare of an undeclared exchange: {e}")

            queue = on_third.queue_declare("", exclusive=True).method.queue
            on_third.queue_bind(queue, exchange)
            local = ctl(state_dir, nodes[2], "list_queues", "--local", "name", "--no-table-headers")
            check(queue in local.split(), f"{queue} is not a queue of node 3: {local!r}")
            local = ctl(state_dir, nodes[1], "list_queues", "--local", "name", "--no-table-headers")
            check(queue not in local.split(), f"{queue} is a queue of node 2")
            received = []
            on_third.basic_consume(queue, lambda ch, method, props, body: received.append(body),
                                   auto_ack=True)

            body = f"across the cluster {os.getpid()} {time.time()}".encode()
            publisher = connections[1].channel()
            publisher.confirm_delivery()
            # mandatory + confirms: the broker says so if no queue took the message.
            publisher.basic_publish(exchange, "", body, mandatory=True)

            deadline = time.monotonic() + 60
            while not received and time.monotonic() < deadline:
                connections[2].process_data_events(time_limit=0.5)
            check(received == [body], f"node 3 received {received!r}, not {body!r}")
        finally:
            for connection in connections:
                if connection.is_open:
                    connection.close()

        # Node 2 killed and started again: same name and port, back in the cluster.
        os.kill(nodes[1]["pid"], signal.SIGKILL)
        wait_until(f"{names[1]} gone", lambda: not node_processes([names[1]]), 60)
        result = subprocess.run([script, "--restart-node", state_dir, names[1]],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=480)
        sys.stderr.write(result.stderr)
        check(result.returncode == 0, f"--restart-node exited with {result.returncode}")
        again = NODE_LINE.match(result.stdout.strip())
        check(again and again[1] == names[1] and int(again[2]) == nodes[1]["amqp_port"],
              f"--restart-node printed {result.stdout!r}")
        check(environment_names(int(again[4]), names[1]), f"pid {again[4]} is not {names[1]}")
        status = json.loads(ctl(state_dir, nodes[0], "cluster_status", "--formatter", "json"))
        check(sorted(status["running_nodes"]) == sorted(names),
              f"running nodes after the restart: {status['running_nodes']}")
        connect(nodes[1]["amqp_port"]).close()

        # A frozen node is stopped too.
        os.kill(nodes[2]["pid"], signal.SIGSTOP)
        stop_cluster(script, state_dir, nodes)
        stopped = True
    finally:
        if not stopped:
            subprocess.run([script, "--stop", state_dir], stdin=subprocess.DEVNULL, timeout=300)
    shared_node_answers()


def stop_cluster(script, state_dir, nodes):
    began = time.monotonic()
    result = subprocess.run([script, "--stop", state_dir], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=300)
    sys.stderr.write(result.stderr)
    check(result.returncode == 0, f"--stop exited with {result.returncode}")
    print(f"stopped in {time.monotonic() - began:.1f} s")
    left = node_processes([n["name"] for n in nodes])
    check(not left, f"processes left: {left}")
    check(not os.path.exists(state_dir), f"{state_dir} is still there")
    for node in nodes:
        for port in (node["amqp_port"], node["dist_port"]):
            with socket.socket() as s:
                s.settimeout(5)
                check(s.connect_ex(("127.0.0.1", port)) != 0, f"port {port} still answers")


def orphans_case(script):
    # A run whose owner has gone: the next run (here --clean-up) stops its nodes.
    owner = subprocess.Popen(["sleep", "900"])
    try:
        nodes, state_dir = start_cluster(script, "1", "--owner", str(owner.pid))
    finally:
        owner.kill()
        owner.wait()
    names = [n["name"] for n in nodes]
    check(node_processes(names), f"no process of {names} while its cluster runs")
    result = subprocess.run([script, "--clean-up"], stdin=subprocess.DEVNULL, timeout=300)
    check(result.returncode == 0, f"--clean-up exited with {result.returncode}")
    check(not node_processes(names), f"processes left: {node_processes(names)}")
    check(not os.path.exists(state_dir), f"{state_dir} is still there")

    # A start killed half-way, once its node process exists: nobody owns that node any more.
    starter = subprocess.Popen([script, "1"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    names = [f"tg1-{starter.pid}@localhost"]
    try:
        first = starter.stderr.readline()
        match = re.search(r"state folder (\S+)", first)
        check(match, f"first line of the start: {first!r}")
        state_dir = match[1]
        wait_until(f"a process of {names[0]}", lambda: node_processes(names), 120)
    finally:
        starter.send_signal(signal.SIGKILL)
        starter.wait()
        starter.stderr.close()
    check(starter.returncode == -signal.SIGKILL, f"the start ended by itself ({starter.returncode})")
    result = subprocess.run([script, "--clean-up"], stdin=subprocess.DEVNULL, timeout=300)
    check(result.returncode == 0, f"--clean-up exited with {result.returncode}")
    check(not node_processes(names), f"processes left: {node_processes(names)}")
    check(not os.path.exists(state_dir), f"{state_dir} is still there")
    shared_node_answers()


def main():
    script, case = sys.argv[1], sys.argv[2]
    cases = {"cluster": cluster_case, "orphans": orphans_case}
    try:
        cases[case](script)
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
