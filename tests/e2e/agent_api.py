"""What BlueZ passes to each method of an org.bluez.Agent1 agent, as D-Bus signatures."""

AGENT_SIGNATURES = {
    'Release': '',
    'RequestPinCode': 'o',
    'DisplayPinCode': 'os',
    'RequestPasskey': 'o',
    'DisplayPasskey': 'ouq',
    'RequestConfirmation': 'ou',
    'RequestAuthorization': 'o',
    'AuthorizeService': 'os',
    'Cancel': '',
}
