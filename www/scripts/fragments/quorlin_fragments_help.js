// The introduction shown beside the peer list while nothing else is open: three
// slides that turn by themselves every 10 seconds and can be swiped.
(function () {
  'use strict';

  var slides = [
    { picture: 'images/devices1.jpg' },
    {
      picture: 'images/superpower.jpg',
      heading: '_your_new_super_powers',
      items: ['_unlimited_file_transfers', '_unlimited_chat', '_super_speed', '_no_data_charges']
    },
    {
      picture: 'images/devices3.jpg',
      heading: '_requirements',
      items: ['_install_zelk_on_all_your_devices', '_your_devices_must_be_in_the_same_wifi_network',
        '_you_can_create_a_hotspot']
    }
  ];

  quorlin_app.directive('help2', function () {
    return {
      restrict: 'E',
      scope: true,
      templateUrl: 'scripts/fragments/help2.html',
      link: function (scope) {
        scope.slide_index = 0;
        scope.slides = slides;
      }
    };
  });
})();
