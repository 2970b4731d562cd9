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
      template:
        '<div class="fragment help2">' +
        '  <ul class="carousel" style="margin: 0; padding: 0;" rn-carousel rn-carousel-auto-slide="10" rn-carousel-transition="fadeAndSlide"' +
        '      rn-carousel-buffered rn-carousel-index="slide_index">' +
        '    <li class="slide" ng-repeat="slide in slides track by slide.picture">' +
        // The carousel owns the slide's style attribute: the picture lies beneath.
        '      <div style="position: absolute; top: 0; left: 0; right: 0; bottom: 0; background-size: cover;' +
        '           background-position: center;" ng-style="{ \'background-image\': \'url(\' + slide.picture + \')\' }">' +
        '      </div>' +
        '      <div class="overlay"></div>' +
        '      <div class="content">' +
        '        <div ng-if="!slide.heading">' +
        '          <h1>{{ \'_hi_my_name_is\' | translate }}<span class="product_name" style="text-decoration: underline;' +
        '              font-size: 150%; text-shadow: 2px 2px 6px #005500;">Zelk</span></h1>' +
        '          <h1>{{ \'_the_best_way_to_share\' | translate }}</h1>' +
        '        </div>' +
        '        <div ng-if="slide.heading">' +
        '          <h1>{{ slide.heading | translate }}</h1>' +
        '          <ul class="slide_list" style="list-style-type: square;"><li ng-repeat="item in slide.items">{{ item | translate }}</li></ul>' +
        '        </div>' +
        '      </div>' +
        '    </li>' +
        '  </ul>' +
        '</div>',
      link: function (scope) {
        scope.slide_index = 0;
        scope.slides = slides;
      }
    };
  });
})();
